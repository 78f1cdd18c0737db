mva decode dats spells --json
