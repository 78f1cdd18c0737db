# pack -j N compresses on N threads and writes the payloads in the order one
# thread would: the archive is the same, byte for byte, for any N. 600 files
# of text, of bytes that do not shrink (slices of a packed archive) and empty
# ones fill many more batches than the threads hold at once; the forged
# archive's manifest mixes compressed, raw, pruned and checksummed entries.
mva -q forge --scale 8 big.mva
mva -q unpack big.mva src
mkdir many
for i in $(seq 1 600); do
  f=many/$(printf %08X "$i")
  case $((i % 3)) in
    0) : >"$f" ;;
    1) seq "$i" $((i * 20)) >"$f" ;;
    2) head -c $((i * 110)) big.mva | tail -c $((i * 13)) >"$f" ;;
  esac
done
for n in 1 2 4 0; do
  mva -q pack -j $n j$n.mva src
  mva -q pack -j $n --checksum many$n.mva eor/portal=many
done
for n in 2 4 0; do
  cmp j1.mva j$n.mva && cmp many1.mva many$n.mva && echo "-j $n: the same as -j 1"
done
mva -q pack --jobs 3 sums3.mva eor/portal=src/eor/portal
mva -q pack sums.mva eor/portal=src/eor/portal
cmp sums.mva sums3.mva && echo "--jobs 3: the same as the default"
mva ls many4.mva | tail -n 1
mva verify j4.mva many4.mva
mva pack --help | grep -e --jobs
