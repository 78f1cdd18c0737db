#!/usr/bin/env bash
# Checks that every case the runner lists points at its function's name: the
# line and columns of its location hold the last component of the case name.
set -uo pipefail
runner=$1 root=$2

listing=$(MARROWVALE_TEST_UNSTABLE=1 "$runner" --list --format json -Z unstable-options) || exit 1
field() { sed -n "s/.*\"$1\": \"\{0,1\}\([^\",]*\)\"\{0,1\}[,}].*/\1/p" <<<"$2"; }

checked=0 failures=0
while IFS= read -r line; do
  name=$(field name "$line") path=$(field source_path "$line")
  start_line=$(field start_line "$line") start_col=$(field start_col "$line")
  end_line=$(field end_line "$line") end_col=$(field end_col "$line")
  want=${name##*::}
  found=$(sed -n "${start_line}p" "$root/$path" | cut -c"${start_col}-$((end_col - 1))")
  if [[ $found == "$want" && $start_line == "$end_line" ]]; then
    echo "ok: $name at $path:$start_line:$start_col"
  else
    echo "FAILED: $name at $path:$start_line:$start_col-$end_col reads '$found'"
    failures=$((failures + 1))
  fi
  checked=$((checked + 1))
done < <(grep '"event": "discovered"' <<<"$listing")

echo "checked $checked locations"
[[ $checked -eq 7 && $failures -eq 0 ]]
