#!/usr/bin/env bash
# Forges the repo-local fixture archive when it is missing.
set -euo pipefail
mva=$1 fixture=$2
[[ -f $fixture ]] && exit 0
mkdir -p "$(dirname "$fixture")"
"$mva" forge "$fixture"
