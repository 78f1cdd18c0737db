mva get dats/assets.mva eor/portal 0x0E000005
