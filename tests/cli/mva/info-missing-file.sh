mva info no-such.mva
