mkdir in
printf x >in/1.bin
mva pack new.mva eor/a-namespace-label-longer-than-32-bytes=in
