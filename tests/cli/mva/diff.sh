# NEW has other records and lacks one of OLD; the patch, put beside OLD, would sort after it.
mva forge --seed 3 --omit 0x0E000018 new.mva >/dev/null
mva diff dats/assets.mva new.mva -o dats/patch.mva
mva ls dats --hidden
