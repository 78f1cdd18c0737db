printf XXXX | dd of=dats/assets.mva conv=notrunc status=none
mva info dats/assets.mva
