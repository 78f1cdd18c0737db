#!/bin/sh
# The C library exports exactly the functions its header declares: no symbol
# without the mv_ prefix (nothing of the C++ libraries, fmt or spdlog inside),
# and no declared function missing.
# usage: exports.sh LIBRARY HEADER
set -eu
lib=$1 header=$2
exported=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | sort)
declared=$(sed -n 's/^MV_API [^(]*[ *]\(mv_[a-z0-9_]*\)(.*/\1/p' "$header" | sort)
strays=$(printf '%s\n' "$exported" | grep -v '^mv_' || true)
[ -z "$strays" ] || { echo "exported without the mv_ prefix:"; echo "$strays"; exit 1; }
[ -n "$declared" ] || { echo "no MV_API declaration found in $header"; exit 1; }
if [ "$exported" != "$declared" ]; then
  echo "exported and declared differ (< exported, > declared):"
  printf '%s\n' "$exported" >"${TMPDIR:-/tmp}/exports.$$"
  printf '%s\n' "$declared" | diff "${TMPDIR:-/tmp}/exports.$$" - || true
  rm -f "${TMPDIR:-/tmp}/exports.$$"
  exit 1
fi
echo "exports ok: $(printf '%s\n' "$exported" | wc -l) mv_ functions, nothing else"
