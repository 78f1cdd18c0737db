#!/bin/sh
# Time and peak memory of `mva merge` and `mva diff` on a base set of N
# entries (sizes and contents distributed as in the main benchmark set: three
# namespaces, log-normal sizes around 1 KiB, half text, half noise) and a new
# version of it with 10% of the entries changed, 5% removed and 5% added.
#
# usage: bench/layers.sh MVA WORKDIR N...
set -eu
mva=$1 work=$2
shift 2
for n in "$@"; do
  dir=$work/layers-$n
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 - "$dir" "$n" <<'PY'
import math, os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(42 + n)
syllables = ["ka", "ro", "mi", "tel", "var", "une", "os", "dri", "al", "sen"]
# Text payloads are windows of one 1 MiB text of invented words.
text = " ".join("".join(rng.choice(syllables) for _ in range(rng.randint(1, 3)))
                for _ in range(200_000)).encode()[: 1 << 20]
def payload(i):
    size = int(min(max(rng.lognormvariate(math.log(1024), 1.2), 16), 256 * 1024))
    if i % 2:
        return rng.randbytes(size)
    start = rng.randrange(len(text) - size)
    return text[start:start + size]
keys, seen = [], set()
while len(keys) < n:
    k = (rng.randrange(3), rng.getrandbits(32))
    if k not in seen:
        seen.add(k)
        keys.append(k)
def write(version, entries):
    for ns in range(3):
        os.makedirs(f"{root}/{version}/ns{ns}", exist_ok=True)
    for (ns, fid), data in entries:
        with open(f"{root}/{version}/ns{ns}/{fid:08X}", "wb") as f:
            f.write(data)
base = [(k, payload(i)) for i, k in enumerate(keys)]
write("base", base)
new = []
for i, (k, data) in enumerate(base):
    r = i % 20
    if r == 0:
        continue                      # removed
    new.append((k, payload(i) if r in (1, 2) else data))  # 10% changed
while len(new) < n:
    k = (rng.randrange(3), rng.getrandbits(32))
    if k not in seen:
        seen.add(k)
        new.append((k, payload(len(new))))
write("new", new)
PY
  for v in base new; do
    "$mva" pack "$dir/$v.mva" eor/cell="$dir/$v/ns0" eor/portal="$dir/$v/ns1" \
      marrowvale/core="$dir/$v/ns2" >/dev/null
    rm -rf "${dir:?}/$v"
  done
  for run in "merge $dir/merged.mva $dir/new.mva $dir/base.mva" \
             "diff $dir/base.mva $dir/new.mva -o $dir/patch.mva"; do
    # shellcheck disable=SC2086
    /usr/bin/time -v "$mva" $run --force >"$dir/out" 2>"$dir/time"
    printf '%s entries, mva %s: %s s, peak RSS %s KiB\n' "$n" "${run%% *}" \
      "$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time")" \
      "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time")"
    tail -1 "$dir/out"
  done
done
