mva get dats/assets.mva eor/portal
