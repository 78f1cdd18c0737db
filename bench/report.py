#!/usr/bin/env python3
"""Turns the benchmark JSON into bench/RESULTS.md: figures and ratios."""
import datetime
import json
import os
import sys

data = json.load(open(sys.argv[1]))
out_path = sys.argv[2]
rows = {b["name"]: b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"}


def get(name, field="items_per_second"):
    b = rows.get(name)
    return None if b is None else b.get(field)


def mbps(name):
    v = get(name, "bytes_per_second")
    return None if v is None else v / 1e6


def fmt(v, unit=""):
    if v is None:
        return "n/a"
    if v >= 100:
        return f"{v:,.0f}{unit}"
    return f"{v:,.2f}{unit}"


def ratio(a, b):
    return "n/a" if a is None or b in (None, 0) else f"{a / b:.2f}x"


ctx = data["context"]
lines = [
    "# Benchmark results",
    "",
    f"Machine: {ctx.get('num_cpus')} cores at {ctx.get('mhz_per_cpu')} MHz; "
    f"{datetime.date.today().isoformat()}; entries in the main set: {os.environ.get('MARROWVALE_BENCH_ENTRIES', '100000')}.",
    "Made by `make bench`; every contender reads and writes the same payloads in the same run.",
    "",
    "## Pack (MB/s of payload)",
    "",
    "| contender | MB/s | vs compression alone |",
    "|---|---|---|",
]
alone = mbps("BM_Pack_CompressionAlone/iterations:2")
write_alone = mbps("BM_Pack_WriteAlone/iterations:2")
# Compression then writing, one after the other on one thread: the bound of a writer that starts no threads.
both = None if not alone or not write_alone else 1 / (1 / alone + 1 / write_alone)
for name, label in [("BM_Pack_CompressionAlone/iterations:2", "zstd level 3 alone (limit)"),
                    ("BM_Pack_WriteAlone/iterations:2", "writing the stored bytes alone (limit)"),
                    ("BM_Pack_MvaStreamWriter/iterations:2", "MvaStreamWriter"),
                    ("BM_Pack_MvaWriter/iterations:2", "MvaWriter::write"),
                    ("BM_Pack_SQLite/iterations:2", "SQLite, one transaction"),
                    ("BM_Pack_DirectoryTree/iterations:1", "one file per record")]:
    lines.append(f"| {label} | {fmt(mbps(name))} | {ratio(mbps(name), alone)} |")
lines += ["", f"Compression and writing in sequence on one thread bound a writer at {fmt(both)} MB/s; "
          f"MvaStreamWriter reaches {ratio(mbps('BM_Pack_MvaStreamWriter/iterations:2'), both)} of that."]

lines += ["", "## Point reads, payload decompressed (reads/s, one thread)", "",
          "| contender | reads/s | vs SQLite |", "|---|---|---|"]
sqlite = get("BM_Read_SQLite<false>")
for name, label in [("BM_Read_MvaMapped/0", "MVA, memory-mapped source"),
                    ("BM_Read_MvaFile/0", "MVA, file source (pread)"),
                    ("BM_Read_SQLite<false>", "SQLite"),
                    ("BM_Read_DirectoryTree<false>", "one file per record"),
                    ("BM_Read_DecompressionAlone", "decompression alone (limit)")]:
    lines.append(f"| {label} | {fmt(get(name))} | {ratio(get(name), sqlite)} |")

lines += ["", "## Metadata-only lookups (lookups/s)", "", "| contender | lookups/s | vs SQLite |", "|---|---|---|"]
sqlite_meta = get("BM_Meta_SQLite")
for name, label in [("BM_Meta_MvaMapped/0", "MVA, memory-mapped source"),
                    ("BM_Meta_MvaFile/0", "MVA, file source"),
                    ("BM_Meta_SQLite", "SQLite"),
                    ("BM_Meta_DirectoryTree", "one file per record (stat)")]:
    lines.append(f"| {label} | {fmt(get(name))} | {ratio(get(name), sqlite_meta)} |")

probe = rows.get("BM_Read_Pread/60")
window = next((v for k, v in rows.items() if k.startswith("BM_Read_Pread/") and k != "BM_Read_Pread/60"), None)
if probe and window:
    probes = probe.get("probes_per_lookup", 0)
    # CPU time, the basis of the lookup rate it is set against.
    limit_ns = probe["cpu_time"] * probes + window["cpu_time"]
    file_meta = get("BM_Meta_MvaFile/0")
    lookup_ns = 1e9 / file_meta if file_meta else None
    reads = probes + 1
    lines += ["", "## The file source against its limit", "",
              f"One 60-byte pread: {probe['cpu_time']:.0f} ns; one {window.get('window_bytes', 0):.0f}-byte "
              f"pread: {window['cpu_time']:.0f} ns. A lookup reads {probes:.0f} single records past the "
              f"levels it keeps, then the rest of its search, at most {window.get('window_bytes', 0):.0f} "
              f"bytes, in one pread: {reads:.0f} read{'s' if reads != 1 else ''} per lookup; bound "
              f"{limit_ns:.0f} ns per lookup; measured {fmt(lookup_ns)} ns ({ratio(lookup_ns, limit_ns)} "
              f"of the bound)."]

# CPU time per read tells contention (it grows when the threads get in each
# other's way) from a lack of free cores (fewer cores busy than threads).
lines += ["", "## Scaling: two threads sharing one reader", "",
          "| source | 1 thread | 2 threads | speed-up | CPU ns per read, 1 / 2 threads | cores busy with 2 threads |",
          "|---|---|---|---|---|---|"]
for one, two, label in [("BM_Read_MvaMapped/0", "BM_Read_MvaMapped_2threads/0/real_time/threads:2", "memory-mapped"),
                        ("BM_Read_MvaFile/0", "BM_Read_MvaFile_2threads/0/real_time/threads:2", "file")]:
    cpu1, cpu2, real2 = get(one, "cpu_time"), get(two, "cpu_time"), get(two, "real_time")
    busy = f"{cpu2 / real2:.2f}" if cpu2 and real2 else "n/a"
    lines.append(f"| {label} | {fmt(get(one))} | {fmt(get(two))} | {ratio(get(two), get(one))} "
                 f"| {fmt(cpu1)} / {fmt(cpu2)} | {busy} |")
lines += ["", "A speed-up short of two with the CPU time per read unchanged means the two threads had "
          "fewer than two free cores (see cores busy), not that they got in each other's way."]

lines += ["", "## Growth: point reads by archive size (reads/s, payload decompressed)", "",
          "| entries | memory-mapped | file |", "|---|---|---|"]
large = os.environ.get("MARROWVALE_BENCH_LARGE", "1000000")
for n, mapped, file in [("10000", "BM_Read_MvaMapped_10k/10000", "BM_Read_MvaFile_10k/10000"),
                        ("100000", "BM_Read_MvaMapped/0", "BM_Read_MvaFile/0"),
                        (large, f"BM_Read_MvaMapped_large/{large}", f"BM_Read_MvaFile_large/{large}")]:
    if get(mapped) is not None:
        lines.append(f"| {n} | {fmt(get(mapped))} | {fmt(get(file))} |")

lines += ["", "## Layered misses (lookups/s)", "",
          f"One archive: {fmt(get('BM_Layered_Miss/1'))}; eight archives: {fmt(get('BM_Layered_Miss/8'))} "
          f"(eight single misses would be {fmt(get('BM_Layered_Miss/1') / 8 if get('BM_Layered_Miss/1') else None)})."]

lines += ["", "## Open", "", "| entries | time | heap bytes allocated to open | heap bytes an open reader holds |",
          "|---|---|---|---|"]
for n in ("10000", "100000", os.environ.get("MARROWVALE_BENCH_LARGE", "1000000")):
    b = rows.get(f"BM_Open/{n}")
    if b:
        lines.append(f"| {n} | {b['real_time']:.1f} {b['time_unit']} | {b.get('heap_bytes_to_open', 0):.0f} "
                     f"| {b.get('heap_bytes_held', 0):.0f} |")

lines += ["", "## Repository reads (per second, forged sample)", ""]
for name, label in [("BM_Repository_SpellTable", "read_asset spell table"),
                    ("BM_Repository_CharGen", "read_asset character generator table"),
                    ("BM_Repository_SoulEmoteCatalog", "read_soul_emote_catalog")]:
    lines.append(f"- {label}: {fmt(get(name))}")
lines.append("")
open(out_path, "w").write("\n".join(lines))
print("\n".join(lines))
