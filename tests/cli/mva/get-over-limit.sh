# A global option may come before or after the subcommand.
mva get dats/assets.mva eor/portal 0x0E00000E --max-payload 1KiB
