# A publisher's key signs an archive; a reader that trusts it serves only what it signed.
mkdir portal other
printf 'first payload, stored as it is' >portal/1
printf 'second payload, stored as it is' >portal/2
printf 'an unsigned layer' >other/3
mva keygen k
stat -c '%a %s %n' k k.pub
mva keygen k || echo "exit $?"
# A symbolic link at the key's path is a file there, even one that points nowhere; -f replaces
# the link, never writing through it.
printf 'kept' >target
ln -s target link
ln -s nowhere dangling
mva keygen link || echo "exit $?"
mva keygen dangling || echo "exit $?"
mva keygen -f link >/dev/null
test -L link || echo "link replaced by a file"
cat target; echo
mva pack out.mva eor/portal=portal --no-compress --sign k
mva verify out.mva --trust k.pub
mva info out.mva | grep extension
# One payload byte changed: verify names that entry, a trusted read of it
# fails, the other still reads.
cp out.mva bad.mva
offset=$(grep -abo 'second payload' bad.mva | cut -d: -f1)
printf 'S' | dd of=bad.mva bs=1 seek="$offset" conv=notrunc status=none
mva verify bad.mva --trust k.pub || echo "exit $?"
mva get bad.mva eor/portal 2 --trust k.pub || echo "exit $?"
mva get bad.mva eor/portal 1 --trust k.pub
echo
# Without --trust nothing is checked against the signature.
mva get bad.mva eor/portal 2
echo
# Unsigned, or signed by another key.
mva pack plain.mva eor/cell=other
mva keygen stranger >/dev/null
mva verify plain.mva out.mva --trust stranger.pub || echo "exit $?"
# A repository with an unsigned layer fails to mount, naming it.
mkdir repo
cp out.mva plain.mva repo/
mva repo repo --trust k.pub || echo "exit $?"
# An update without --sign leaves the archive unsigned and says so; mva sign signs it again.
mva rm out.mva eor/portal 1
mva verify out.mva --trust k.pub || echo "exit $?"
mva sign out.mva --key k
mva verify out.mva --trust k.pub
# Nothing to add rewrites nothing: the archive stays signed, and no note says otherwise.
mkdir none
mva add out.mva eor/portal=none
mva verify out.mva --trust k.pub
# With checksums as well, a damaged payload is one bad entry, named once for its signed hash.
mva pack sum.mva eor/portal=portal --no-compress --checksum --sign k >/dev/null
offset=$(grep -abo 'second payload' sum.mva | cut -d: -f1)
printf 'S' | dd of=sum.mva bs=1 seek="$offset" conv=notrunc status=none
mva verify sum.mva --trust k.pub || echo "exit $?"
# Key files are checked.
chmod 644 k
mva sign out.mva --key k || echo "exit $?"
mva verify out.mva --trust out.mva || echo "exit $?"
# A secret key given where the public key goes is named as one; so is a key
# under which any made-up signature would verify (the identity point).
chmod 600 k
mva verify out.mva --trust k || echo "exit $?"
printf 'MVPK\001' >identity.pub
head -c 31 /dev/zero >>identity.pub
mva verify out.mva --trust identity.pub || echo "exit $?"
# Without --trust, verify still checks the hashes a signed archive carries.
mva verify bad.mva || echo "exit $?"
