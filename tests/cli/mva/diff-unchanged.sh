mva diff dats/assets.mva dats -o same.mva
mva ls same.mva
