mkdir -p in/a in/b
printf one >in/a/1.bin
printf two >in/b/0x2
mva pack --pruned p.mva marrowvale/core=in/a eor/cell=in/b
mva ls p.mva --json
