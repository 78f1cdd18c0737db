# pack refuses a folder holding names it cannot map to a file id, listing
# every one (cafe.txt is not 0xCAFE); nothing is written.
mkdir -p in/sub
printf a >in/0E000004.bin
printf b >in/0x2
printf c >in/cafe.txt
printf d >in/README.txt
printf e >in/.hidden
mva pack new.mva eor/portal=in
