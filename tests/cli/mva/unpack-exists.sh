mva unpack dats/assets.mva out >/dev/null
mva unpack dats/assets.mva out
