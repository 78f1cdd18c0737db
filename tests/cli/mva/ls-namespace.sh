mva ls dats/assets.mva --namespace eor/portal --json
