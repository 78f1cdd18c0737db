# A chat pose table of three bytes: the read error under the record's label.
mkdir in
printf abc >in/0E000007
mva pack x.mva eor/portal=in >/dev/null
mva decode x.mva chatpose
