# "-" is standard input where an archive is read and standard output for get -o.
cat dats/assets.mva | mva info - | head -3
cat dats/assets.mva | mva ls - --namespace eor/portal | tail -1
mva verify - <dats/assets.mva
cat dats/assets.mva | mva decode - spells
cat dats/assets.mva | mva get - eor/portal 0E000004 -o - | wc -c
cat dats/assets.mva | mva unpack - out eor/portal 0E000004
printf 'not an archive' | mva info - || echo "status $?"
# Archives are written to files: the header is rewritten last.
mva pack - eor/portal=out/eor/portal || echo "status $?"
mva forge - || echo "status $?"
mva rm - eor/portal 0E000004 || echo "status $?"
# ./- is a file named "-".
mva forge ./- >/dev/null
mva info ./- | head -1
