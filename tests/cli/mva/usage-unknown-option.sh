mva info --bogus dats/assets.mva
