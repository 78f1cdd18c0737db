mva ls dats/assets.mva --namespace eor/cell
