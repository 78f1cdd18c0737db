mva list dats/assets.mva
