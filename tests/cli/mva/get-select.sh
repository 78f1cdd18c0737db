# get takes ids and FIRST-LAST ranges and writes the payloads one after the
# other (as tar -O does), in the order asked and index order within a range.
mva get dats/assets.mva eor/portal 0E000004 0E000018 | wc -c
mva get dats/assets.mva eor/portal 0E000002-0E000007 | wc -c
mva get dats/assets.mva eor/portal 0-FFFFFFFF | cmp - <(for id in 0E000002 0E000004 0E000007 0E00000E 0E000018; do mva get dats/assets.mva eor/portal $id; done) && echo "whole range: the five payloads in index order"
# A selection that matches nothing fails (status 1) and writes nothing.
mva get dats/assets.mva eor/portal 0E000019-0E0000FF -o none.bin || echo "status $?"
test ! -e none.bin
mva get dats/assets.mva eor/portal 10-1 || echo "status $?"
