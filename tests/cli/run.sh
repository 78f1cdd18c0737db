#!/usr/bin/env bash
# Runs golden output cases: each CASE.sh runs in a fresh scratch directory
# with `mva` and `marrowvale-selfcheck` on PATH, and its standard output,
# standard error and exit status must equal CASE.sh.stdout.exact,
# CASE.sh.stderr.exact and CASE.sh.exit (a missing file means empty output,
# status 0). With MARROWVALE_UPDATE_GOLDEN=1 the files are rewritten from
# what the case printed instead. See README.md beside this script.
#
# usage: MVA=path [SELFCHECK=path] [HARNESS_SAMPLE=path] run.sh CASE.sh...
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
: "${MVA:?set MVA to the mva binary}" "${SELFCHECK:=}" "${HARNESS_SAMPLE:=}"
# The harness reads these; a setting of the caller's must not change a report.
unset MARROWVALE_TEST_NOCAPTURE MARROWVALE_TEST_THREADS MARROWVALE_TEST_SHUFFLE \
  MARROWVALE_TEST_SHUFFLE_SEED MARROWVALE_TEST_TIME_UNIT MARROWVALE_TEST_TIME_INTEGRATION \
  MARROWVALE_TEST_TIME_DOCTEST MARROWVALE_TEST_UNSTABLE
export LC_ALL=C TZ=UTC

# Compares one stream with its golden file, or rewrites the golden file.
check() {
  local actual=$1 golden=$2 what=$3
  if [[ ${MARROWVALE_UPDATE_GOLDEN:-} == 1 ]]; then
    if [[ -s $actual ]]; then cp "$actual" "$golden"; else rm -f "$golden"; fi
    return 0
  fi
  local expected=/dev/null
  [[ -f $golden ]] && expected=$golden
  if ! cmp -s "$expected" "$actual"; then
    echo "FAIL $case: $what differs from ${golden#"$here"/} (- expected, + actual):"
    diff -u --label expected --label actual "$expected" "$actual" | head -60
    return 1
  fi
}

status=0
for case in "$@"; do
  case=$(cd "$(dirname "$case")" && pwd)/$(basename "$case")
  suite=$(dirname "$case")
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/mva-golden.XXXXXX")
  mkdir "$scratch/bin" "$scratch/work"
  ln -s "$MVA" "$scratch/bin/mva"
  [[ -n $SELFCHECK ]] && ln -s "$SELFCHECK" "$scratch/bin/marrowvale-selfcheck"
  [[ -n $HARNESS_SAMPLE ]] && ln -s "$HARNESS_SAMPLE" "$scratch/bin/harness-sample"
  (
    cd "$scratch/work" || exit 125
    export PATH=$scratch/bin:$PATH SOURCE_DIR=$here/../..
    if [[ -f $suite/setup ]]; then bash -e "$suite/setup" || exit 125; fi
    bash -e -o pipefail "$case" >"$scratch/stdout" 2>"$scratch/stderr"
    echo $? >"$scratch/exit"
  )
  if [[ ! -f $scratch/exit ]]; then
    echo "FAIL $case: the suite's setup failed"
    status=1
  else
    # The scratch path and times vary from run to run; the suite's filter masks times.
    for stream in stdout stderr; do
      sed -i "s|$scratch/work|\$SCRATCH|g" "$scratch/$stream"
      [[ -f $suite/filter.sed ]] && sed -E -i -f "$suite/filter.sed" "$scratch/$stream"
    done
    [[ $(cat "$scratch/exit") == 0 ]] && : >"$scratch/exit"
    check "$scratch/stdout" "$case.stdout.exact" "standard output" || status=1
    check "$scratch/stderr" "$case.stderr.exact" "standard error" || status=1
    check "$scratch/exit" "$case.exit" "exit status" || status=1
  fi
  rm -rf "$scratch"
done
exit $status
