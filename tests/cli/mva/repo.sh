mva repo dats
