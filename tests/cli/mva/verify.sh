mva verify dats/assets.mva
