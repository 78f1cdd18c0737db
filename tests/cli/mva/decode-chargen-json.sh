mva decode dats/assets.mva chargen --json
