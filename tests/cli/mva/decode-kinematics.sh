# A motion kinematics record written byte by byte: one setup default (5 -> 7)
# and table 2 (parameter 9) with cycle 3 holding only its first vector (1, 0, 0).
mkdir core
printf 'KTOM\1\0\0\0\1\0\0\0\5\0\0\0\7\0\0\0\1\0\0\0\2\0\0\0\11\0\0\0\1\0\0\0\3\0\0\0\1\0\0\200\77\0\0\0\0\0\0\0\0' \
  >core/4D4F544B
mva pack k.mva marrowvale/core=core >/dev/null
mva decode k.mva kinematics
mva decode k.mva kinematics --json
