# -f and --force mean the same in every subcommand that writes a file: replace
# it. Without, each refuses (status 1) and leaves the file as it was.
printf keep >x
mva forge x || echo "forge: status $?"
mva get dats/assets.mva eor/portal 0E000004 -o x || echo "get: status $?"
mkdir in && printf 1 >in/1
mva pack x eor/portal=in || echo "pack: status $?"
mva merge x dats/assets.mva || echo "merge: status $?"
mva diff dats/assets.mva dats/assets.mva -o x || echo "diff: status $?"
cat x && echo
mva forge -f x
mva get dats/assets.mva eor/portal 0E000004 --force -o x && wc -c <x
mva pack -f x eor/portal=in
mva merge --force x dats/assets.mva
mva diff -f dats/assets.mva dats/assets.mva -o x
mva unpack dats/assets.mva out eor/portal 0E000004
mva unpack dats/assets.mva out eor/portal 0E000004 || echo "unpack: status $?"
mva unpack -f dats/assets.mva out eor/portal 0E000004
