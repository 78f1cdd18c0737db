#!/usr/bin/env bash
# mva.exe under Wine, end to end. Each step names what it checks; the first
# failure ends the run with status 1.
#
# usage: mva-windows.sh WINE MVA_EXE LINUX_MVA
set -uo pipefail
wine=$1 exe=$2 linux=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() { echo "FAILED: $*" >&2; exit 1; }
mva() { "$wine" "$exe" "$@"; }

# The sample archive: written and verified under Wine, byte for byte what Linux writes.
mva forge a.mva >/dev/null || fail "forge exits non-zero"
mva verify a.mva >/dev/null || fail "verify exits non-zero"
[[ -x $linux ]] || fail "no Linux build of mva at $linux (make test-windows builds it)"
"$linux" forge linux.mva >/dev/null || fail "the Linux forge exits non-zero"
cmp a.mva linux.mva || fail "the archive differs from the Linux build's"

# Payloads through standard output are byte-exact: no newline translation.
for id in 0E000002 0E00000E; do
  mva get a.mva eor/portal "$id" -o - >"$id.out" || fail "get $id -o - exits non-zero"
  "$linux" get linux.mva eor/portal "$id" -o "$id.linux" || fail "the Linux get of $id"
  cmp "$id.out" "$id.linux" || fail "get $id -o - differs from the payload"
done

# An archive read from standard input, as a redirected file and as a pipe.
mva ls a.mva >expected.txt || fail "ls exits non-zero"
mva ls - <a.mva >from-file.txt || fail "ls - from a file exits non-zero"
cat a.mva | mva ls - >from-pipe.txt || fail "ls - from a pipe exits non-zero"
cmp expected.txt from-file.txt || fail "ls - from a file differs"
cmp expected.txt from-pipe.txt || fail "ls - from a pipe differs"

# Writing commands refuse to replace without --force and leave no temporary file.
mva get a.mva eor/portal 0E000004 -o one.bin || fail "get -o exits non-zero"
if mva get a.mva eor/portal 0E000004 -o one.bin 2>err.txt; then fail "get -o replaced a file without --force"; fi
grep -q "already exists" err.txt || fail "the refusal does not say the file exists: $(cat err.txt)"
mva get a.mva eor/portal 0E000002 -o one.bin -f || fail "get -o -f exits non-zero"
cmp one.bin 0E000002.out || fail "get -o -f did not replace the file"

# unpack then pack rebuilds the same entries; add, rm and compact change it in place.
mva unpack a.mva tree >/dev/null || fail "unpack exits non-zero"
mva pack b.mva tree >/dev/null || fail "pack exits non-zero"
mva ls b.mva >repacked.txt || fail "ls of the repacked archive"
cmp expected.txt repacked.txt || fail "unpack then pack changed the entries"
mkdir extra && cp one.bin extra/0E000099.bin
mva add b.mva eor/portal=extra >/dev/null || fail "add exits non-zero"
mva rm b.mva eor/portal 0E000004 >/dev/null || fail "rm exits non-zero"
mva verify b.mva >/dev/null || fail "verify after the update"
# compact renames over the archive it holds open and locked, which Windows refuses: it
# fails, names the archive and leaves it whole.
cp b.mva before-compact.mva
if mva compact b.mva >/dev/null 2>err.txt; then fail "compact renamed over an open archive"; fi
grep -q "cannot compact b.mva" err.txt || fail "compact's error does not name the archive: $(cat err.txt)"
cmp b.mva before-compact.mva || fail "a failed compact changed the archive"
mva get b.mva eor/portal 0E000099 -o - | cmp - one.bin || fail "the added entry reads back otherwise"
if mva get b.mva eor/portal 0E000004 -o - >/dev/null 2>&1; then fail "the removed entry is still there"; fi

# Compressing threads write the archive that one thread writes.
mva pack -j 1 one-thread.mva tree >/dev/null || fail "pack -j 1 exits non-zero"
mva pack -j 4 four-threads.mva tree >/dev/null || fail "pack -j 4 exits non-zero"
cmp one-thread.mva four-threads.mva || fail "pack -j 4 differs from pack -j 1"

# This build cannot sign or check signatures, and says so rather than pretending.
if mva keygen k 2>err.txt; then fail "keygen succeeded without Ed25519"; fi
grep -q "Ed25519 signatures are not available in the Windows build" err.txt ||
  fail "keygen: $(cat err.txt)"
[[ ! -e k ]] || fail "a failed keygen left a key file"

# A folder named outside ASCII: the archive is written there; printing its name, which
# arrives in the system's code page, may fail, but as an error, never an abort.
mkdir -p Zürich
mva forge Zürich/a.mva >/dev/null 2>err.txt
status=$?
[[ $status -le 1 ]] || fail "forge into Zürich ended with status $status: $(cat err.txt)"
cmp Zürich/a.mva a.mva || fail "the archive in Zürich differs"

# Devices and folders are refused by name, with status 1.
for bad in NUL CON tree; do
  mva info "$bad" </dev/null >/dev/null 2>err.txt
  [[ $? -eq 1 ]] || fail "info $bad does not fail with status 1"
  grep -q "not a regular file" err.txt || fail "info $bad: $(cat err.txt)"
done

leftover=$(find . -name '.*.tmp' | head -1)
[[ -z $leftover ]] || fail "a temporary file was left behind: $leftover"
echo "mva under wine: all checks passed"
