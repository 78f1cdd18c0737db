#!/usr/bin/env python3
"""Turns the benchmark JSON into bench/RESULTS.md: figures and ratios."""
import datetime
import json
import os
import statistics
import sys

data = json.load(open(sys.argv[1]))
out_path = sys.argv[2]
# Further runs of the benchmarks (.json) join the figures; sections other
# programs printed (the HTTP figures) are appended as they are.
# A run given the context run=NAME keeps its figures apart, as "NAME:benchmark".
for path in (p for p in sys.argv[3:] if p.endswith(".json")):
    more = json.load(open(path))
    tag = more.get("context", {}).get("run")
    for b in more["benchmarks"]:
        if tag:
            b["name"] = f"{tag}:{b['name']}"
        data["benchmarks"].append(b)
extra_paths = [p for p in sys.argv[3:] if not p.endswith(".json")]

# Every repetition of a benchmark, by name; figures are medians over them.
runs = {}
for b in data["benchmarks"]:
    if b.get("run_type", "iteration") == "iteration":
        runs.setdefault(b["name"], []).append(b)
rows = {name: reps[0] for name, reps in runs.items()}
repetitions = max((len(r) for r in runs.values()), default=0)


def values(name, field):
    return [b[field] for b in runs.get(name, []) if b.get(field) is not None and not b.get("error_occurred")]


def get(name, field="items_per_second"):
    v = values(name, field)
    return statistics.median(v) if v else None


def spread(name, field="items_per_second"):
    """(max - min) / median over the repetitions, or None for a single run."""
    v = values(name, field)
    if len(v) < 2 or statistics.median(v) == 0:
        return None
    return (max(v) - min(v)) / statistics.median(v)


def mbps(name):
    v = get(name, "bytes_per_second")
    return None if v is None else v / 1e6


def fmt(v, unit=""):
    if v is None:
        return "n/a"
    if v >= 100:
        return f"{v:,.0f}{unit}"
    return f"{v:,.2f}{unit}"


def fig(name, field="items_per_second", scale=1.0):
    """The median with its spread, as the tables show it."""
    v = get(name, field)
    if v is None:
        return "n/a"
    sp = spread(name, field)
    return fmt(v * scale) + ("" if sp is None else f" (±{sp * 50:.0f}%)")


def ratio(a, b):
    return "n/a" if a is None or b in (None, 0) else f"{a / b:.2f}x"


ctx = data["context"]
lines = [
    "# Benchmark results",
    "",
    f"Machine: {ctx.get('num_cpus')} cores at {ctx.get('mhz_per_cpu')} MHz; "
    f"{datetime.date.today().isoformat()}; entries in the main set: {os.environ.get('MARROWVALE_BENCH_ENTRIES', '100000')}.",
    "Made by `make bench`; every contender reads and writes the same payloads in the same run.",
    f"Each figure is the median of {repetitions} repetitions, run interleaved in random order; in",
    "parentheses half the spread, (max - min) / 2 / median. Ratios are of medians.",
    "",
    "## Pack (MB/s of payload)",
    "",
    "| contender | MB/s | vs compression alone |",
    "|---|---|---|",
]
alone = mbps("BM_Pack_CompressionAlone/iterations:2/process_time/real_time")
write_alone = mbps("BM_Pack_WriteAlone/iterations:2/process_time/real_time")
# Compression then writing, one after the other on one thread: the bound of a writer that starts no threads.
both = None if not alone or not write_alone else 1 / (1 / alone + 1 / write_alone)
for name, label in [("BM_Pack_CompressionAlone/iterations:2/process_time/real_time", "zstd level 3 alone, one thread (its limit)"),
                    ("BM_Pack_CompressionAloneThreads/2/iterations:2/process_time/real_time",
                     "zstd level 3 alone, two threads (the machine's limit for parallel packing)"),
                    ("BM_Pack_WriteAlone/iterations:2/process_time/real_time", "writing the stored bytes alone (limit)"),
                    ("BM_Pack_MvaStreamWriter/1/iterations:2/process_time/real_time", "MvaStreamWriter"),
                    ("BM_Pack_MvaStreamWriter/2/iterations:2/process_time/real_time", "MvaStreamWriter, 2 compressing threads"),
                    ("BM_Pack_MvaWriter/1/iterations:2/process_time/real_time", "MvaWriter::write"),
                    ("BM_Pack_MvaWriter/2/iterations:2/process_time/real_time", "MvaWriter::write, 2 compressing threads"),
                    ("BM_Pack_SQLite/iterations:2/process_time/real_time", "SQLite, one transaction"),
                    ("BM_Pack_DirectoryTree/iterations:1/process_time/real_time", "one file per record")]:
    lines.append(f"| {label} | {fig(name, 'bytes_per_second', 1e-6)} | {ratio(mbps(name), alone)} |")
lines += ["", f"Compression and writing in sequence on one thread bound a writer at {fmt(both)} MB/s; "
          f"MvaStreamWriter reaches {ratio(mbps('BM_Pack_MvaStreamWriter/1/iterations:2/process_time/real_time'), both)} of that. "
          "The rows with threads compress on them and write in order on the caller's; "
          "their \"vs compression alone\" is the gain over one thread of zstd."]

lines += ["", "## Point reads, payload decompressed (reads/s, one thread)", "",
          "| contender | reads/s | vs SQLite |", "|---|---|---|"]
sqlite = get("BM_Read_SQLite<false>")
for name, label in [("BM_Read_MvaMapped/0", "MVA, memory-mapped source"),
                    ("BM_Read_MvaFile/0", "MVA, file source (pread)"),
                    ("BM_Read_SQLite<false>", "SQLite"),
                    ("BM_Read_DirectoryTree<false>", "one file per record"),
                    ("BM_Read_DecompressionAlone", "decompression alone (limit)")]:
    lines.append(f"| {label} | {fig(name)} | {ratio(get(name), sqlite)} |")

lines += ["", "## Metadata-only lookups (lookups/s)", "", "| contender | lookups/s | vs SQLite |", "|---|---|---|"]
sqlite_meta = get("BM_Meta_SQLite")
for name, label in [("BM_Meta_MvaMapped/0", "MVA, memory-mapped source"),
                    ("BM_Meta_MvaFile/0", "MVA, file source"),
                    ("BM_Meta_SQLite", "SQLite"),
                    ("BM_Meta_DirectoryTree", "one file per record (stat)")]:
    lines.append(f"| {label} | {fig(name)} | {ratio(get(name), sqlite_meta)} |")

probe = rows.get("BM_Read_Pread/60")
window = next((v for k, v in rows.items() if k.startswith("BM_Read_Pread/") and k != "BM_Read_Pread/60"), None)
if probe and window:
    probes = probe.get("probes_per_lookup", 0)
    # CPU time, the basis of the lookup rate it is set against.
    probe_ns, window_ns = get("BM_Read_Pread/60", "cpu_time"), get(window["name"], "cpu_time")
    limit_ns = probe_ns * probes + window_ns
    file_meta = get("BM_Meta_MvaFile/0")
    lookup_ns = 1e9 / file_meta if file_meta else None
    reads = probes + 1
    lines += ["", "## The file source against its limit", "",
              f"One 60-byte pread: {probe_ns:.0f} ns; one {window.get('window_bytes', 0):.0f}-byte "
              f"pread: {window_ns:.0f} ns. A lookup reads {probes:.0f} single records past the "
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
    lines.append(f"| {label} | {fig(one)} | {fig(two)} | {ratio(get(two), get(one))} "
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
        lines.append(f"| {n} | {fig(mapped)} | {fig(file)} |")

lines += ["", "## Layered misses (lookups/s)", "",
          f"One archive: {fmt(get('BM_Layered_Miss/1'))}; eight archives: {fmt(get('BM_Layered_Miss/8'))} "
          f"(eight single misses would be {fmt(get('BM_Layered_Miss/1') / 8 if get('BM_Layered_Miss/1') else None)})."]

lines += ["", "## Open", "", "| entries | time | heap bytes allocated to open | heap bytes an open reader holds |",
          "|---|---|---|---|"]
for n in ("10000", "100000", os.environ.get("MARROWVALE_BENCH_LARGE", "1000000")):
    b = rows.get(f"BM_Open/{n}")
    if b:
        lines.append(f"| {n} | {get(f'BM_Open/{n}', 'real_time'):.1f} {b['time_unit']} | {b.get('heap_bytes_to_open', 0):.0f} "
                     f"| {b.get('heap_bytes_held', 0):.0f} |")

lines += ["", "## The C interface against the C++ one (2 KiB payloads, reads/s)", "",
          "The same keys of the main set's archive, about 2 KiB each, read through the C++ reader, through",
          "`mv_archive_read` into the caller's buffer, and through `mv_archive_read_alloc` and `mv_free`.", "",
          "| source | C++ | C, caller's buffer | C, allocated | C / C++ time, buffer | allocated |",
          "|---|---|---|---|---|---|"]
for source in ("File", "Mapped"):
    cpp, c, alloc = f"BM_Read2K_Cpp{source}", f"BM_Read2K_C{source}", f"BM_Read2K_CAlloc{source}"
    lines.append(f"| {'file' if source == 'File' else 'memory-mapped'} | {fig(cpp)} | {fig(c)} | {fig(alloc)} "
                 f"| {ratio(get(cpp), get(c))} | {ratio(get(cpp), get(alloc))} |")
view_peak = {}
lines += ["", "Walking every key of a one-layer repository through `mv_repo_view_open` and `mv_iter_next`:", "",
          "| entries | entries/s | heap held at the peak of the walk | allocations |", "|---|---|---|---|"]
for arg, n in (("10000", "10000"), ("0", os.environ.get("MARROWVALE_BENCH_ENTRIES", "100000"))):
    b = rows.get(f"BM_CView_Walk/{arg}")
    if b:
        view_peak[arg] = b.get("view_peak_heap_bytes")
        lines.append(f"| {n} | {fig(f'BM_CView_Walk/{arg}')} | {b.get('view_peak_heap_bytes', 0):,.0f} bytes "
                     f"| {b.get('view_allocations', 0):,.0f} |")

lines += ["", "## Signed archives: reads under a required signature", "",
          "The same 2 KiB keys read from a signed copy of the main set's archive, every index window",
          "and payload checked against its signed hash; eight 1 MiB payloads read from a plain archive",
          "and from the same archive signed; SHA-256 (libcrypto) on its own.", "",
          "| read | plain | signed | signed / plain time |", "|---|---|---|---|"]
for source in ("File", "Mapped"):
    plain, signed = f"BM_Read2K_Cpp{source}", f"BM_Read2K_Signed{source}"
    lines.append(f"| 2 KiB, {'file' if source == 'File' else 'memory-mapped'} (reads/s) | {fig(plain)} "
                 f"| {fig(signed)} | {ratio(get(plain), get(signed))} |")
lines.append(f"| 1 MiB, file (MB/s) | {fig('BM_Read1M_PlainFile', 'bytes_per_second', 1e-6)} "
             f"| {fig('BM_Read1M_SignedFile', 'bytes_per_second', 1e-6)} "
             f"| {ratio(mbps('BM_Read1M_PlainFile'), mbps('BM_Read1M_SignedFile'))} |")
lines += ["", f"SHA-256: {fig('BM_Sha256/1024', 'bytes_per_second', 1e-6)} MB/s on 1 KiB, "
          f"{fig('BM_Sha256/1048576', 'bytes_per_second', 1e-6)} MB/s on 1 MiB."]

lines += ["", "## Repository reads (per second, forged sample)", ""]
for name, label in [("BM_Repository_SpellTable", "read_asset spell table"),
                    ("BM_Repository_CharGen", "read_asset character generator table"),
                    ("BM_Repository_SoulEmoteCatalog", "read_soul_emote_catalog")]:
    lines.append(f"- {label}: {fig(name)}")


lines += ["", "## Decoding against decompression (forged sample)", "",
          "MB/s of decompressed payload, and CPU us per read_asset (decompression and decoding together).", "",
          "| record type | decompress MB/s | decode MB/s | decode time / decompress time "
          "| the same in a process of its own | read_asset us |", "|---|---|---|---|---|---|"]
decode_kinds = [("SpellTable", "spell table"), ("CharGen", "character generator table"),
                ("ChatPoseTable", "chat pose table")]
for kind, label in decode_kinds:
    dec, dcd, whole = f"BM_Decompress_{kind}", f"BM_Decode_{kind}", f"BM_Repository_{kind}"
    unit = rows[whole]["time_unit"] if whole in rows else "us"
    scale = {"ns": 1e-3, "us": 1, "ms": 1e3}[unit]
    lines.append(f"| {label} | {fig(dec, 'bytes_per_second', 1e-6)} | {fig(dcd, 'bytes_per_second', 1e-6)} "
                 f"| {ratio(mbps(dec), mbps(dcd))} | {ratio(mbps('alone:' + dec), mbps('alone:' + dcd))} "
                 f"| {fig(whole, 'cpu_time', scale)} |")
lines += ["", "The decoders allocate the strings, vectors and maps of the records they return, so their speed",
          "follows the state of the heap: where thousands of small free chunks lie scattered among live",
          "data, glibc's allocator serves small requests from that cold memory. The main run's other",
          "benchmarks leave such a heap behind; the last ratio column comes from a process that built the",
          "data sets and then ran only the decode benchmarks."]

lines += ["", "## Cold reads: the first read after the page cache is dropped", ""]
cold = [("BM_Cold_MvaFile/iterations:15/repeats:1", "MVA, file source"),
        ("BM_Cold_MvaMapped/iterations:15/repeats:1", "MVA, memory-mapped source"),
        ("BM_Cold_SQLite/iterations:15/repeats:1", "SQLite"),
        ("BM_Cold_DirectoryTree/iterations:15/repeats:1", "one file per record")]
skipped = next((rows[n].get("error_message") for n, _ in cold if rows.get(n, {}).get("error_occurred")), None)
if skipped:
    lines.append(f"Skipped: {skipped} (run `make bench` as root for these figures).")
elif any(n in rows for n, _ in cold):
    lines += ["Each of 15 reads: drop the caches (`echo 3 > /proc/sys/vm/drop_caches`), open the store,",
              "read one random record. Medians; the device column is what the kernel fetched, readahead included.", "",
              "| contender | open | first read | from the device |", "|---|---|---|---|"]
    for name, label in cold:
        if name in rows:
            lines.append(f"| {label} | {get(name, 'open_us') / 1000:.2f} ms | {get(name, 'read_us') / 1000:.2f} ms "
                         f"| {get(name, 'device_kib'):,.0f} KiB |")

for path in extra_paths:
    lines += ["", open(path).read().rstrip("\n")]

# Each goal: what is measured, the ratio, and the bound it must reach.
goals = []


def goal(label, value, bound, at_least=True):
    met = None if value is None else (value >= bound if at_least else value <= bound)
    goals.append(f"| {label} | {'n/a' if value is None else f'{value:.2f}x'} | "
                 f"{'>=' if at_least else '<='} {bound:.2f}x | {'n/a' if met is None else 'met' if met else 'NOT MET'} |")


def over(a, b):
    return None if a is None or b in (None, 0) else a / b


goal("MvaWriter::write on 2 threads vs zstd level 3 alone on one",
     over(mbps("BM_Pack_MvaWriter/2/iterations:2/process_time/real_time"), alone), 1.6)
goal("(zstd level 3 alone on 2 threads vs on one: what this machine allows the line above)",
     over(mbps("BM_Pack_CompressionAloneThreads/2/iterations:2/process_time/real_time"), alone), 1.6)
for kind, label in decode_kinds:
    goal(f"decoding the {label} vs decompressing it (time)",
         over(mbps(f"BM_Decompress_{kind}"), mbps(f"BM_Decode_{kind}")), 1.0, at_least=False)
goal("file source, two threads vs one", over(get("BM_Read_MvaFile_2threads/0/real_time/threads:2"),
                                              get("BM_Read_MvaFile/0")), 1.8)
goal("file source point reads vs one file per record", over(get("BM_Read_MvaFile/0"),
                                                            get("BM_Read_DirectoryTree<false>")), 1.2)
goal("C point read (mv_archive_read) vs C++ point read, time, file source",
     over(get("BM_Read2K_CppFile"), get("BM_Read2K_CFile")), 1.05, at_least=False)
goal("merged view through C: heap held at 100,000 entries vs at 10,000",
     over(view_peak.get("0"), view_peak.get("10000")), 1.05, at_least=False)
goal("2 KiB point read under a required signature vs unsigned, time, file source",
     over(get("BM_Read2K_CppFile"), get("BM_Read2K_SignedFile")), 1.25, at_least=False)
goal("2 KiB point read under a required signature vs unsigned, time, memory-mapped",
     over(get("BM_Read2K_CppMapped"), get("BM_Read2K_SignedMapped")), 1.25, at_least=False)
goal("1 MiB read under a required signature vs unsigned, time, file source",
     over(mbps("BM_Read1M_PlainFile"), mbps("BM_Read1M_SignedFile")), 1.3, at_least=False)
lines += ["", "## Goals", "", "| goal | measured | bound | status |", "|---|---|---|---|"] + goals
lines.append("")
open(out_path, "w").write("\n".join(lines))
print("\n".join(["Goals:"] + goals))
