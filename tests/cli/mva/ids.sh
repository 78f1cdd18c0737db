# One id syntax in every subcommand: 1 to 8 hex digits, 0x optional, as ls
# prints them. Each form below names 0x0E000004 (421 bytes).
for id in 0E000004 0x0E000004 0XE000004 e000004 0x0e000004; do
  printf '%s: ' "$id"
  mva get dats/assets.mva eor/portal "$id" | wc -c
done
# Anything else is a usage error naming the text: status 2, nothing read.
for id in 234881028 00E000004 0x 0x-4 +4 -4 ' 4' 4g 0x0x4 ''; do
  mva get dats/assets.mva eor/portal "$id" || echo "get '$id': status $?"
done
mva rm dats/assets.mva eor/portal 1 0E0000040 || echo "rm: status $?"
mva forge --omit 0x100000000 f.mva || echo "forge --omit: status $?"
mva repo dats --key eor/portal 4G || echo "repo --key: status $?"
mva unpack dats/assets.mva out eor/portal 0x0E000004-0x || echo "unpack: status $?"
# The same ids on input and output: what ls prints, get, forge --omit and repo --key take.
id=$(mva ls dats/assets.mva --namespace eor/portal | awk 'NR == 3 { print $2 }')
mva get dats/assets.mva eor/portal "$id" | wc -c
mva forge --omit "$id" omitted.mva
mva repo dats --key eor/portal "${id#0x}" | tail -1
