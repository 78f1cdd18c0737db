mva --max-payload 4K verify dats/assets.mva
