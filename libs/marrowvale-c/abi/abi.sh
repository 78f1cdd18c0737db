#!/bin/sh
# The ABI of libmarrowvale_c as abidw describes it: the functions the library
# exports and the types they reach in the public header (the handles stay
# opaque), without the paths, source locations and needed libraries that
# differ from one build, machine or edit to the next.
#
# usage: abi.sh describe LIBRARY INCLUDE_DIR
#          prints the description (scripts/update-abi stores it)
#        abi.sh check LIBRARY INCLUDE_DIR ABI_FILE
#          fails when LIBRARY breaks the ABI recorded in ABI_FILE under the
#          same SONAME; additions pass, and so does any change once the SONAME
#          (its ABI version) differs from the recorded one.
set -eu

describe() {
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed --type-id-style hash \
    --exported-interfaces-only --headers-dir "$2" --drop-private-types "$1"
}

case ${1:-} in
describe)
  [ $# -eq 3 ] || { echo "usage: abi.sh describe LIBRARY INCLUDE_DIR" >&2; exit 2; }
  describe "$2" "$3"
  ;;
check)
  [ $# -eq 4 ] || { echo "usage: abi.sh check LIBRARY INCLUDE_DIR ABI_FILE" >&2; exit 2; }
  library=$2 include=$3 recorded=$4
  for tool in abidw abidiff objdump; do
    command -v $tool >/dev/null ||
      { echo "abi: $tool is missing (scripts/install-deps test installs it)"; exit 1; }
  done
  recorded_soname=$(sed -n "s/.*<abi-corpus [^>]*soname='\([^']*\)'.*/\1/p" "$recorded" | head -n 1)
  built_soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
  [ -n "$recorded_soname" ] || { echo "abi: $recorded records no SONAME"; exit 1; }
  if [ "$built_soname" != "$recorded_soname" ]; then
    echo "abi: the SONAME is now $built_soname, was $recorded_soname: a new ABI version may change anything."
    echo "abi: run scripts/update-abi to record it."
    echo "abi ok"
    exit 0
  fi
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  describe "$library" "$include" >"$dir/built.abi"
  # Additions are left out of the report, so that any change it still holds breaks callers.
  status=0
  abidiff --no-added-syms "$recorded" "$dir/built.abi" >"$dir/report" || status=$?
  cat "$dir/report"
  # abidiff's exit status is a set of bits: 1 error, 2 usage, 4 an ABI change, 8 an incompatible one.
  if [ $((status & 3)) -ne 0 ]; then
    echo "abi: abidiff failed (exit status $status)"
    exit 1
  fi
  if [ $((status & 12)) -ne 0 ]; then
    echo "abi: $library changes the ABI recorded for $recorded_soname (abidiff exit status $status)."
    echo "abi: restore it, or raise the ABI version in the SONAME and run scripts/update-abi."
    exit 1
  fi
  echo "abi ok"
  ;;
*)
  echo "usage: abi.sh describe|check ..." >&2
  exit 2
  ;;
esac
