# A mistyped subcommand gets the ones within two edits, and status 2.
mva lss dats/assets.mva || echo "status $?"
mva --max-payload 1MiB unpak dats/assets.mva out || echo "status $?"
mva verfy dats/assets.mva || echo "status $?"
mva frobnicate || echo "status $?"
