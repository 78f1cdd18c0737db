head -c 35400 dats/assets.mva >cut.mva
mva info cut.mva
