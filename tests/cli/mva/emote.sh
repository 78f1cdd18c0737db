mva emote dats "*bru24*"
mva emote dats/assets.mva "*gli37*"
