# A directory none of whose archives holds the namespace fails as one archive does.
mva ls dats --namespace eor/cell
