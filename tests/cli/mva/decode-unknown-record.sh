# A misspelt record is a usage error, found before the source is read.
mva decode no-such.mva portal || echo "status $?"
mva decode dats/assets.mva portal
