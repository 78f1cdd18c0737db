mva decode dats kinematics --json
