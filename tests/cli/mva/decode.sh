mva decode dats chargen
mva decode dats/assets.mva spells
mva decode dats chatpose
mva decode dats kinematics
