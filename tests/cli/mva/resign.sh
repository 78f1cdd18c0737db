# Signing again checks the old signature first: an archive changed since its
# publisher signed it is refused, naming what changed, and stays as it was.
mkdir portal more
printf 'first payload, stored as it is' >portal/1
printf 'second payload, stored as it is' >portal/2
printf 'a later payload' >more/3
mva keygen k >/dev/null
mva pack a.mva eor/portal=portal --no-compress --sign k >/dev/null
index=$(od -An -tu8 -j12 -N8 a.mva | tr -d ' ')
# One payload byte; the pruned flag (byte 56) of the first index record; its type id (byte 36).
cp a.mva payload.mva
offset=$(grep -abo 'second payload' payload.mva | cut -d: -f1)
printf 'S' | dd of=payload.mva bs=1 seek="$offset" conv=notrunc status=none
cp a.mva pruned.mva
printf '\x04' | dd of=pruned.mva bs=1 seek=$((index + 56)) conv=notrunc status=none
cp a.mva record.mva
printf '\x07' | dd of=record.mva bs=1 seek=$((index + 36)) conv=notrunc status=none
for t in payload pruned record; do
  cp $t.mva before.mva
  mva add $t.mva eor/portal=more --sign k || echo "exit $?"
  mva rm $t.mva eor/portal 1 --sign k || echo "exit $?"
  mva compact $t.mva --sign k || echo "exit $?"
  mva sign $t.mva --key k || echo "exit $?"
  cmp $t.mva before.mva && echo "$t.mva unchanged"
done
# Signed by another key: taken over only when that key is trusted.
mva keygen other >/dev/null
mva pack b.mva eor/portal=portal --no-compress --sign other >/dev/null
mva add b.mva eor/portal=more --sign k || echo "exit $?"
mva add b.mva eor/portal=more --sign k --trust other.pub
mva verify b.mva --trust k.pub
# Unsigned: signed as mva sign would.
mva pack c.mva eor/portal=portal --no-compress >/dev/null
mva compact c.mva --sign k
mva verify c.mva --trust k.pub
