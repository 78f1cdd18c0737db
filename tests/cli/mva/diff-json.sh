mva forge --seed 3 --omit 0x0E000018 new.mva >/dev/null
mva diff dats new.mva -o 0-patch.mva --json
