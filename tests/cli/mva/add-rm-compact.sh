mkdir -p in
printf "a new record" >in/0E0000AA
mva add dats/assets.mva eor/portal=in eor/cell=in
mva rm dats/assets.mva eor/portal 0x0E00000E 0x0E000018
mva info dats/assets.mva
mva ls dats/assets.mva
mva verify dats/assets.mva
mva compact dats/assets.mva
mva info dats/assets.mva
