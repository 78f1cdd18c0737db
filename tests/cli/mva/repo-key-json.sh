mva repo dats --key eor/portal 0x0E000004 --json
