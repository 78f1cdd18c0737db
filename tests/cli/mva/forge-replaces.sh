# forge -f replaces an archive that exists (through a temporary file and a rename).
mva forge -f --seed 3 dats/assets.mva
mva info dats/assets.mva
