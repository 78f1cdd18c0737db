mkdir in
printf x >in/1.bin
printf y >in/0001
mva pack new.mva eor/portal=in
