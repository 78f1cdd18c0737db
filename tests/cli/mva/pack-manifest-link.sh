# pack DIR reads payloads only from inside the folder: a payload, or a
# namespace folder, that is a symbolic link to elsewhere is refused and
# nothing is written.
mva unpack dats/assets.mva d eor/portal 0E000004 >/dev/null
printf secret >outside.bin
ln -sf ../../../outside.bin d/eor/portal/0E000004.bin
mva pack a.mva d || echo "status $?"
mkdir -p elsewhere/portal
printf secret >elsewhere/portal/0E000004.bin
rm -r d/eor
ln -s ../elsewhere d/eor
mva pack a.mva d || echo "status $?"
test ! -e a.mva
