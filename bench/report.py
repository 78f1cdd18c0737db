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

pread = rows.get("BM_Read_Pread60")
if pread:
    per_pread_ns = pread["real_time"]
    probes = pread.get("probes_per_lookup", 0)
    file_meta = get("BM_Meta_MvaFile/0")
    lookup_ns = 1e9 / file_meta if file_meta else None
    lines += ["", "## The file source against its limit", "",
              f"One 60-byte pread: {per_pread_ns:.0f} ns; probes per lookup: {probes:.0f}; "
              f"limit {per_pread_ns * probes:.0f} ns per lookup; measured {fmt(lookup_ns)} ns "
              f"({ratio(lookup_ns, per_pread_ns * probes)} of the limit)."]

lines += ["", "## Scaling: two threads sharing one reader", "", "| source | 1 thread | 2 threads | speed-up |", "|---|---|---|---|"]
for one, two, label in [("BM_Read_MvaMapped/0", "BM_Read_MvaMapped_2threads/0/real_time/threads:2", "memory-mapped"),
                        ("BM_Read_MvaFile/0", "BM_Read_MvaFile_2threads/0/real_time/threads:2", "file")]:
    lines.append(f"| {label} | {fmt(get(one))} | {fmt(get(two))} | {ratio(get(two), get(one))} |")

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

# Medians over repetitions (--benchmark_repetitions), with the spread of the
# repetitions around the median; a run without repetitions reports its one figure.
def median_row(name):
    for b in data["benchmarks"]:
        if b.get("run_name") == name and b.get("aggregate_name") == "median":
            return b
    return rows.get(name)


def spread(name, field):
    reps = [b[field] for b in data["benchmarks"]
            if b.get("run_name", b["name"]) == name and b.get("run_type", "iteration") == "iteration"
            and field in b]
    med = median_row(name)
    if len(reps) < 2 or not med or not med.get(field):
        return ""
    return f" (±{max(abs(r - med[field]) for r in reps) / med[field] * 100:.0f}%)"


def median_mbps(name):
    b = median_row(name)
    return None if b is None or "bytes_per_second" not in b else b["bytes_per_second"] / 1e6


lines += ["", "## Decoding against decompression (forged sample, medians)", "",
          "MB/s of decompressed payload and CPU µs per read_asset; the spread is the largest distance of a repetition "
          "from the median.", "",
          "| record type | decompress MB/s | decode MB/s | decode time / decompress time "
          "| read_asset µs |", "|---|---|---|---|---|"]
for kind, label in [("SpellTable", "spell table"), ("CharGen", "character generator table"),
                    ("ChatPoseTable", "chat pose table")]:
    dec, dcd = f"BM_Decompress_{kind}", f"BM_Decode_{kind}"
    whole = median_row(f"BM_Repository_{kind}")
    whole_us = None if whole is None else whole["cpu_time"] / {"ns": 1e3, "us": 1, "ms": 1e-3}[whole["time_unit"]]
    lines.append(f"| {label} | {fmt(median_mbps(dec))}{spread(dec, 'bytes_per_second')} "
                 f"| {fmt(median_mbps(dcd))}{spread(dcd, 'bytes_per_second')} "
                 f"| {ratio(median_mbps(dec), median_mbps(dcd))} "
                 f"| {fmt(whole_us)}{spread(f'BM_Repository_{kind}', 'cpu_time')} |")
lines.append("")
open(out_path, "w").write("\n".join(lines))
print("\n".join(lines))
