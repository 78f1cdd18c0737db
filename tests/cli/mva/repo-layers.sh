# A second archive without one record, and a file that is no archive.
mva forge --seed 2 --omit 0x0E000002 dats/patch.mva >/dev/null
printf abc >dats/broken.mva
mva repo dats --key eor/portal 0x0E000002
mva repo dats --key eor/portal 0x0E000004
mva repo dats --key eor/cell 1
