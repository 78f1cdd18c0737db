#!/bin/sh
# Instructions per point read of a 2 KiB payload through the C++ reader and
# through the C interface, counted by callgrind over the reads alone, as a
# section of bench/RESULTS.md.
#
# usage: bench/c_overhead.sh PROGRAM [READS]   (PROGRAM: marrowvale_c_overhead)
set -eu
program=$1 reads=${2:-2000}
echo "## Instructions per point read: C interface against C++ (callgrind)"
echo
if ! command -v valgrind >/dev/null; then
  echo "Skipped: valgrind is not installed (scripts/install-deps bench installs it)."
  exit 0
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for api in cpp c c_alloc; do
  valgrind --tool=callgrind --callgrind-out-file="$dir/$api.out" --collect-atstart=no \
    --toggle-collect="reads_through_$api" "$program" "$api" "$reads" >/dev/null 2>"$dir/$api.log" ||
    { cat "$dir/$api.log" >&2; exit 1; }
done
total() { awk '/^(summary|totals):/ { print $2; exit }' "$dir/$1.out"; }
cpp=$(total cpp) c=$(total c) c_alloc=$(total c_alloc)
echo "$reads reads of 2 KiB payloads (every other one compressed) from a file source of 10,000 entries."
echo
echo "| interface | instructions per read | vs C++ |"
echo "|---|---|---|"
awk -v n="$reads" -v cpp="$cpp" -v c="$c" -v a="$c_alloc" 'BEGIN {
  printf "| C++: MvaReader::get_file_in_namespace | %.0f | 1.000x |\n", cpp / n
  printf "| C: mv_archive_read into a caller buffer | %.0f | %.3fx |\n", c / n, c / cpp
  printf "| C: mv_archive_read_alloc and mv_free | %.0f | %.3fx |\n", a / n, a / cpp
}'
