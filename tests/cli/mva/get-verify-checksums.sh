. "$(dirname "$0")/damage.inc"
# Without --verify-checksums a read does not look at the checksum.
mva get sums.mva eor/portal 0x0E000002 | wc -c
mva get --verify-checksums sums.mva eor/portal 0x0E000002 >/dev/null
