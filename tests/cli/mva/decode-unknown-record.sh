mva decode dats/assets.mva portal
