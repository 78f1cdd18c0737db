# A manifest whose lines end with CR LF (saved by an editor that writes them)
# packs the same entries as the one unpack wrote.
mva unpack dats/assets.mva d eor/portal 0E000004-0E000007 >/dev/null
sed -i 's/$/\r/' d/manifest.tsv
mva pack a.mva d
mva ls a.mva
