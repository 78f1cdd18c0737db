. "$(dirname "$0")/damage.inc"
# Several archives: each one's report, an archive that cannot be opened on
# standard error, then a summary; status 1 when any one failed.
cp dats/assets.mva good.mva
printf abc >three.mva
mva verify good.mva sums.mva three.mva - <dats/assets.mva || echo "status $?"
mva verify good.mva - <good.mva
