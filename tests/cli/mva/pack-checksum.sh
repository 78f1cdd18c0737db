# (Payload offsets follow the order the folder lists its files in, so they are left out.)
mva unpack dats/assets.mva out >/dev/null
mva pack --checksum sums.mva eor/portal=out/eor/portal >/dev/null
mva ls sums.mva
mva ls sums.mva --json --namespace eor/portal | sed "s/\"offset\":[0-9]*,//"
mva verify sums.mva
