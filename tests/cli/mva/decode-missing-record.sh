# The sample archive holds no motion kinematics table.
mva decode dats/assets.mva kinematics
