#!/bin/sh
# Compiles Consumer.cs with mcs and runs it with mono against the built
# libmarrowvale_c, in a fresh folder holding the forged sample archive.
#
# usage: run.sh MCS MONO MVA LIBRARY GOLDEN_JSON OUT_DIR
set -eu
mcs=$1 mono=$2 mva=$3 library=$4 golden=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$out"
"$mcs" -nologo -warnaserror -out:"$out/Consumer.exe" "$here/Consumer.cs"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/sample"
"$mva" forge "$dir/sample/assets.mva" >/dev/null
# DllImport("marrowvale_c") loads libmarrowvale_c.so through the dynamic loader's path.
LD_LIBRARY_PATH=$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  "$mono" --debug "$out/Consumer.exe" "$dir" "$dir/sample" "$golden"
