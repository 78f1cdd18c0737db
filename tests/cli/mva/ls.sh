mva ls dats/assets.mva
