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
# compact replaces the archive it holds open and locked (its own handles go before the
# rename), leaving no dead bytes and the same entries.
mva ls b.mva >before-compact.txt || fail "ls before compact"
mva compact b.mva >/dev/null 2>err.txt || fail "compact exits non-zero: $(cat err.txt)"
mva verify b.mva >/dev/null || fail "verify after compact"
mva ls b.mva >after-compact.txt || fail "ls after compact"
cmp before-compact.txt after-compact.txt || fail "compact changed the entries"
mva info b.mva | grep -q "^dead bytes: *0 B$" || fail "compact left dead bytes: $(mva info b.mva)"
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
if mva verify a.mva --trust k.pub >/dev/null 2>err.txt; then fail "verify --trust succeeded without Ed25519"; fi
grep -q "k.pub" err.txt || fail "the key's error does not name k.pub: $(cat err.txt)"

# Folders named outside ASCII, and outside the system's code page (Cyrillic under a
# Western one): written, read back and shown as typed, in UTF-8, whatever standard output
# is (NUL is a character device, as a console is).
for folder in Zürich Москва; do
  mkdir "$folder" || fail "mkdir $folder"
  mva forge "$folder/a.mva" >/dev/null 2>err.txt || fail "forge into $folder: $(cat err.txt)"
  cmp "$folder/a.mva" a.mva || fail "the archive in $folder differs"
  mva forge "$folder/b.mva" >out.txt 2>err.txt || fail "forge into $folder: $(cat err.txt)"
  grep -q "^forged $folder/b.mva with " out.txt || fail "forge does not show $folder as typed: $(cat out.txt)"
  mva info "$folder/a.mva" >out.txt || fail "info of $folder/a.mva exits non-zero"
  grep -q "^archive: *$folder/a.mva$" out.txt || fail "info does not show $folder as typed: $(head -1 out.txt)"
  mva ls "$folder" >out.txt 2>err.txt || fail "ls of the folder $folder: $(cat err.txt)"
  mva ls "$folder/a.mva" >listed.txt || fail "ls of $folder/a.mva"
  cmp listed.txt expected.txt || fail "ls of $folder/a.mva differs"
  if mva info "$folder/none.mva" >/dev/null 2>err.txt; then fail "info of a missing file in $folder"; fi
  grep -q "$folder/none.mva" err.txt || fail "the error does not name $folder/none.mva: $(cat err.txt)"
done

# An archive read from a pipe is spooled into the temporary folder, here one named outside
# ASCII and the code page. Wine takes TEMP from its registry, so cmd sets it for mva.exe.
mkdir "Временная" || fail "mkdir Временная"
windows_path() { echo "Z:$(realpath "$1" | tr / '\\')"; }
temp=$(windows_path Временная)
cat a.mva | "$wine" cmd /c "set TEMP=$temp&& set TMP=$temp&& $(windows_path "$exe") ls -" \
  >from-temp.txt 2>err.txt || fail "ls - with TEMP in Временная: $(cat err.txt)"
cmp expected.txt from-temp.txt || fail "ls - with TEMP in Временная differs: $(cat err.txt)"

# A long name outside ASCII (121 characters, 241 bytes: within what both Windows and the
# Linux file system under Wine take) is written like any other.
long="a$(printf 'é%.0s' {1..120}).mva"
mva forge "$long" >/dev/null 2>err.txt || fail "forge of a long non-ASCII name: $(cat err.txt)"
cmp "$long" a.mva || fail "the archive with a long non-ASCII name differs"

# A device name is refused as a target however it is spelled, and no file of that name
# appears; so is a name with a colon, which names a stream on NTFS.
for bad in NUL CON: NUL: COM1: LPT1: nul:.mva "a.mva:s"; do
  mva get a.mva eor/portal 0E000002 -o "$bad" >/dev/null 2>err.txt
  [[ $? -eq 1 ]] || fail "get -o $bad does not fail with status 1"
  grep -q "not a regular file" err.txt || fail "get -o $bad: $(cat err.txt)"
  mva forge "$bad" -f >/dev/null 2>err.txt
  [[ $? -eq 1 ]] || fail "forge $bad does not fail with status 1"
  grep -q "not a regular file" err.txt || fail "forge $bad: $(cat err.txt)"
  [[ ! -e $bad ]] || fail "a file named $bad was written"
done

# Devices and folders are refused by name, with status 1.
for bad in NUL CON CON: COM1: tree; do
  mva info "$bad" </dev/null >/dev/null 2>err.txt
  [[ $? -eq 1 ]] || fail "info $bad does not fail with status 1"
  grep -q "not a regular file" err.txt || fail "info $bad: $(cat err.txt)"
done

leftover=$(find . -name '.*.tmp' | head -1)
[[ -z $leftover ]] || fail "a temporary file was left behind: $leftover"
echo "mva under wine: all checks passed"
