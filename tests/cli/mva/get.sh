# To standard output, to a file and to "-o -", byte for byte the same; the
# id as ls prints it, with or without 0x.
mva get dats/assets.mva eor/portal 0x0E000004 >stdout.bin
mva get dats/assets.mva eor/portal 0E000004 -o file.bin
mva get dats/assets.mva eor/portal e000004 -o - >dash.bin
cmp stdout.bin file.bin
cmp stdout.bin dash.bin
wc -c <file.bin
od -An -tx1 -N32 file.bin
