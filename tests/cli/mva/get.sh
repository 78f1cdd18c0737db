# To standard output and to a file, byte for byte the same.
mva get dats/assets.mva eor/portal 0x0E000004 >stdout.bin
mva get dats/assets.mva eor/portal 234881028 -o file.bin
cmp stdout.bin file.bin
wc -c <file.bin
od -An -tx1 -N32 file.bin
