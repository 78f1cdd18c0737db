# pack DIR reads the manifest unpack wrote; a payload it does not list, or
# one it lists that is missing, is refused.
mva unpack dats/assets.mva d eor/portal 0E000004-0E000007 >/dev/null
printf x >d/eor/portal/0E000005.bin
mva pack a.mva d || echo "status $?"
rm d/eor/portal/0E000005.bin d/eor/portal/0E000007.bin
mva pack a.mva d || echo "status $?"
printf 'eor/portal\t0E000004\t0000000E\n' >d/manifest.tsv
mva pack a.mva d || echo "status $?"
printf 'eor/portal\t0E000004\t0000000E\tcompressed,shiny\n' >d/manifest.tsv
mva pack a.mva d || echo "status $?"
printf 'eor/../x\t0E000004\t0000000E\t-\n' >d/manifest.tsv
mva pack a.mva d || echo "status $?"
test ! -e a.mva
# A folder without a manifest needs NS=DIR: a usage error.
mva pack a.mva dats || echo "status $?"
