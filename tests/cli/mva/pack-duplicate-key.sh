mkdir in
printf x >in/1.bin
printf y >in/0001.dat
mva pack new.mva eor/portal=in
