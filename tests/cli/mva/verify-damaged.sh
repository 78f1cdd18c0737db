# The zstd frame of the first payload (at offset 24) loses its magic number.
printf "\377\377\377\377" | dd of=dats/assets.mva bs=1 seek=24 conv=notrunc status=none
mva verify dats/assets.mva
