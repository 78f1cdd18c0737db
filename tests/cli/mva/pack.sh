mva unpack dats/assets.mva out >/dev/null
mva pack --no-compress repacked.mva eor/portal=out/eor/portal
mva ls repacked.mva
