# unpack then pack gives an archive with the same entries, type ids, flags
# and payloads. The source mixes what a manifest has to carry: compressed,
# raw, pruned and checksummed entries, two namespaces, and type ids that no
# file id implies (set through a hand-written manifest).
mkdir -p src/eor/portal src/marrowvale/core
mva get dats/assets.mva eor/portal 0E000002 -o src/eor/portal/0E000002.bin
mva get dats/assets.mva eor/portal 0E00000E -o src/eor/portal/0E00000E.bin
printf 'tiny' >src/marrowvale/core/00000001.bin
printf 'tiny too' >src/marrowvale/core/FFFFFFFF.bin
printf '%s\t%s\t%s\t%s\n' \
  eor/portal 0E000002 0000000E compressed \
  eor/portal 0E00000E 12345678 - \
  marrowvale/core 00000001 00000000 pruned \
  marrowvale/core FFFFFFFF FFFFFFFF checksum,pruned >src/manifest.tsv
mva pack a.mva src
mva unpack a.mva d
cat d/manifest.tsv
mva pack b.mva d
# Same index records but the offsets (b's payloads are laid out anew) ...
for f in a b; do mva ls $f.mva --json | sed 's/"offset":[0-9]*,//' >$f.ls; done
cmp a.ls b.ls && echo "entries, type ids and flags: the same"
cat b.ls
# ... and the same payloads.
mva unpack b.mva e >/dev/null
diff -r d e && echo "payloads and manifest: the same"
mva verify b.mva
# The sample archive comes back byte for byte: same entries, same layout.
mva -q unpack dats/assets.mva s
mva -q pack s.mva s
cmp dats/assets.mva s.mva && echo "dats/assets.mva: rebuilt byte for byte"
