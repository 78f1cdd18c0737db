#!/usr/bin/env bash
# Runs the self-check runner against fixture variants: absent, not an archive,
# and lacking the character generator table, started from / so that nothing
# depends on the working directory; then one named by the environment. The
# real fixture is put back whatever happens. NOTICE_PATH is the path the
# runner must show: its sources' folder joined with ../../dats/assets.mva.
set -uo pipefail
runner=$1 mva=$2 fixture=$3 notice_path=$4
cd / || exit 1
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
notice="skipping content repository fixture test; missing repo-local $notice_path"
check "absent fixture: four notices naming $notice_path" test "$(grep -cxF "$notice" "$err")" -eq 4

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

# Named by the environment: that path, not the one at the sources.
elsewhere=/nonexistent-$$/assets.mva
MARROWVALE_SELFCHECK_FIXTURE=$elsewhere "$runner" --test-threads 1 --no-capture >"$out" 2>"$err"; status=$?
show
check "fixture from the environment: status 0" test "$status" -eq 0
check "fixture from the environment: four notices naming it" \
  test "$(grep -cxF "skipping content repository fixture test; missing repo-local $elsewhere" "$err")" -eq 4

exit $((failures > 0))
