mva merge dats/assets.mva dats
