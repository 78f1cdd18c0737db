mva forge --seed 2 --omit 0x0E000002 dats/patch.mva >/dev/null
mva merge merged.mva dats/patch.mva dats/assets.mva
mva ls merged.mva
