mva merge out.mva no-such.mva
