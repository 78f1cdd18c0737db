mva add dats/assets.mva eor/portal
