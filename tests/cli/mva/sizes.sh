# Sizes in powers of 1024 by default, exact with --bytes; -q drops the total.
mva info --bytes dats/assets.mva
mva ls --bytes dats/assets.mva
mva -q ls dats/assets.mva | tail -1
mva ls --namespace eor/portal dats | tail -1
