mva get dats/assets.mva eor/portal 0xZZ
