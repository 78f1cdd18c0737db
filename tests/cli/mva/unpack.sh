mva unpack dats/assets.mva out
find out -type f | sort
cmp out/eor/portal/0E000004.bin <(mva get dats/assets.mva eor/portal 0x0E000004)
