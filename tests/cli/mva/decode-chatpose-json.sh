mva decode dats/assets.mva chatpose --json
