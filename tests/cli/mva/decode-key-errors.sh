# A key without a decoder, a key the source lacks, a bad id and a label too long to be one.
mva decode dats eor/portal 0E000004 || echo "status $?"
mva decode dats eor/cell 0E00000E || echo "status $?"
mva decode dats eor/portal 0E00000G || echo "status $?"
mva decode dats a-label-longer-than-thirty-two-bytes 0E00000E || echo "status $?"
