# info on what is not an archive file: each error names the path, says
# what is wrong once, and ends with status 1 (a FIFO is refused, never read).
: >empty.mva
mkdir folder.mva
mkfifo pipe.mva
for path in empty.mva folder.mva pipe.mva; do
  mva info "$path" || echo "$path: status $?"
done
