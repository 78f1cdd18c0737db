# The sample forged without its motion kinematics table.
mva forge -f --omit 0x4D4F544B dats/assets.mva >/dev/null
mva decode dats/assets.mva kinematics
