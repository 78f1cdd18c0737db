mva ls dats/assets.mva --hidden
