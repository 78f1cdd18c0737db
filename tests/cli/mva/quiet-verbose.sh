# -q: results and errors only; -v: each entry read or written, on standard error.
mva -q unpack dats/assets.mva out
mva -q pack p.mva out
mva pack -q q.mva eor/portal=out/eor/portal
mva -q forge f.mva
mva -q verify dats/assets.mva
mva -q get dats/assets.mva eor/portal 0E000099 || echo "status $?"
mva -v unpack dats/assets.mva out2 eor/portal 0E000002-0E000007
mva pack -v v.mva out2 2>&1 >/dev/null
mva get --verbose dats/assets.mva eor/portal 0E000004 0E000007 2>&1 >/dev/null
