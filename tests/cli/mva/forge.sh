mva forge a.mva
mva forge --seed 7 --scale 2 --omit 0x0E000004 --omit 0x0E000018 b.mva
mva ls b.mva
