mva --max-payload 12XB info dats/assets.mva
