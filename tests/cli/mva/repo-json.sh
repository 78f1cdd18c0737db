mva repo dats --json
