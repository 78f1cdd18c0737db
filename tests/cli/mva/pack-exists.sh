mkdir in
printf x >in/1.bin
mva pack dats/assets.mva eor/portal=in
