#!/usr/bin/env bash
# Installs the package into VENV as scripts/install-python does, forges the
# sample archive and the hostile ones into a scratch folder, and runs pytest.
# usage: run-tests.sh VENV MVA WRITE_HOSTILE [PYTEST ARGS...]
set -euo pipefail
venv=$1 mva=$2 write_hostile=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/install-python" "$venv"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/hostile"
"$mva" forge "$scratch/assets.mva" >/dev/null
"$write_hostile" "$scratch/hostile"
cd "$scratch"
MARROWVALE_ASSETS=$scratch/assets.mva MVA=$mva MARROWVALE_HOSTILE_DIR=$scratch/hostile \
  PYTHONDONTWRITEBYTECODE=1 \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider --import-mode=importlib "$here" "$@"
