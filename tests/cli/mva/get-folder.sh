# get reads one archive: on a folder the error says so, and the hint names the
# command that reads a key from the folder's stack, which then works as shown.
mva get dats eor/portal 0x0E000002 || echo "status $?"
mva get dats eor/portal 0E000002-0E000004 || echo "status $?"
mva repo dats --key eor/portal 0x0E000002
