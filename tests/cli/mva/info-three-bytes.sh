printf abc >three.mva
mva info three.mva
