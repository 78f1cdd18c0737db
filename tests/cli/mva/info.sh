mva info dats/assets.mva
