#!/usr/bin/env bash
# The same benchmark program built for Linux and for Windows, the second run under Wine on
# the same machine and the same set; prints a section of bench/RESULTS.md.
#
# usage: wine.sh LINUX_BENCH WINDOWS_BENCH_EXE FOLDER
set -euo pipefail
linux=$1 exe=$2 dir=$3
mkdir -p "$dir/linux" "$dir/wine"
"$linux" "$dir/linux" >"$dir/linux.tsv"
wine "$exe" "$(winepath -w "$dir/wine")" | tr -d '\r' >"$dir/wine.tsv"

echo "## Windows build under Wine, beside Linux (information only)"
echo
echo "The same program (bench/platform_reads.cpp) built by MinGW-w64 and run under Wine, and built"
echo "for Linux, on the same machine, $(date -u +%Y-%m-%d), 100,000 entries of the main set's mix;"
echo "medians of 5 runs. Wine is not Windows: these figures show only that no path is"
echo "pathologically slow there."
echo
echo "| figure | Linux | Wine | Wine / Linux |"
echo "|---|---|---|---|"
paste "$dir/linux.tsv" "$dir/wine.tsv" | awk -F'\t' '{
  printf "| %s | %s %s | %s %s | %.2fx |\n", $1, $2, $3, $5, $6, $5 / $2 }'
