mva rm dats/assets.mva eor/portal 0x0E000002 0x0E000003
