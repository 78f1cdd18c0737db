mva repo dats --key eor/portal nope
