#!/usr/bin/env bash
# Runs the self-check runner against fixture variants: absent, not an archive,
# and lacking the character generator table. The real fixture is put back
# whatever happens.
set -uo pipefail
runner=$1 mva=$2 fixture=$3
saved="$fixture.saved-$$"
out=$(mktemp) err=$(mktemp)
mv "$fixture" "$saved" || exit 1
restore() { rm -f "$fixture"; mv "$saved" "$fixture"; rm -f "$out" "$err"; }
trap restore EXIT

failures=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
show() { echo "--- stdout"; cat "$out"; echo "--- stderr"; cat "$err"; }

# Absent: cases 1 to 4 print the notice and pass.
"$runner" --test-threads 1 --no-capture >"$out" 2>"$err"; status=$?
show
check "absent fixture: status 0" test "$status" -eq 0
check "absent fixture: seven passed" grep -q "test result: ok. 7 passed" "$out"
notice="skipping content repository fixture test; missing repo-local .*dats/assets.mva"
check "absent fixture: four notices" test "$(grep -c "$notice" "$err")" -eq 4

# Not an archive: the cases that copy records fail with the open message.
printf 'not an archive at all, just text\n' >"$fixture"
"$runner" --test-threads 1 >"$out" 2>"$err"; status=$?
show
check "broken fixture: status 101" test "$status" -eq 101
check "broken fixture: open message" grep -q "content repository fixture test requires repo-local .*dats/assets.mva to be a valid MVA v2 fixture: Invalid magic for format: MVA" "$out"
check "broken fixture: four failures" grep -q "3 passed; 4 failed" "$out"

# Lacking 0x0E000002: only the character generator case fails, naming the id.
"$mva" forge --force "$fixture" --omit 0x0E000002 >/dev/null
"$runner" --test-threads 1 >"$out" 2>"$err"; status=$?
show
check "partial fixture: status 101" test "$status" -eq 101
check "partial fixture: missing-record message" grep -q "repo assets.mva should contain eor/portal:0x0E000002" "$out"
check "partial fixture: one failure" grep -q "6 passed; 1 failed" "$out"
check "partial fixture: the char gen case failed" grep -q "    repository::tests::read_asset_loads_char_gen_from_repository" "$out"

exit $((failures > 0))
