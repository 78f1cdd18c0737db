# Every subcommand that reads one archive names it when it cannot open it.
printf abc >three.mva
set -f
for command in "info three.mva" "ls three.mva" "get three.mva eor/portal 0x0E000002" \
  "verify three.mva" "unpack three.mva out" "decode three.mva spells" "emote three.mva *wave*" \
  "merge out.mva three.mva" "diff three.mva dats -o patch.mva"; do
  mva $command || echo "mva $command: status $?"
done
