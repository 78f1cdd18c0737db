. "$(dirname "$0")/damage.inc"
mva verify sums.mva
