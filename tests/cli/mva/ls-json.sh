mva ls dats/assets.mva --json
