mva unpack dats/assets.mva out >/dev/null
printf notes >out/eor/portal/README
mva pack --no-compress repacked.mva eor/portal=out/eor/portal
mva ls repacked.mva
