# A second layer without one record: the first archive by name wins the keys both hold.
mva forge --seed 2 --omit 0x0E000002 dats/patch.mva >/dev/null
mva ls dats
mva ls dats --hidden --namespace eor/portal
