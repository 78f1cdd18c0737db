mva forge --seed 2 --omit 0x0E000002 dats/patch.mva >/dev/null
mva ls dats --json --hidden
