mva emote dats "*wave*"
