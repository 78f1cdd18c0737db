mva rm dats/assets.mva eor/portal 0xZZ
