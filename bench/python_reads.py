#!/usr/bin/env python3
"""Point reads from Python: the marrowvale package against what a modder would
pick instead, on the 2 KiB payloads of the C++ benchmarks' main set.

usage: python_reads.py ARCHIVE CPP_JSON > python.md

ARCHIVE is the main set's archive (kept by MARROWVALE_BENCH_DIR); CPP_JSON the
run of BM_Read2K_Cpp* on it, whose rate the Python reads are held to. The
contenders get the same payloads under the same keys: one ZIP with a member per
record named NAMESPACE/FILE_ID (stored, and deflated at level 6) read with
ZipFile.read, and one SQLite table (id INTEGER PRIMARY KEY, data BLOB) read by
SELECT data FROM t WHERE id = ? (the module caches the statement). Both store
the payloads raw, so the package is also measured on an archive of the same
records written with compress=False: the difference between the two archives
is what zstd decompression costs, the rest is the package's own.
"""
import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
import zipfile

import marrowvale as mv

REPETITIONS = int(os.environ.get("BENCH_REPETITIONS", "5"))
BATCH = 100


def rate(run, count):
    """Median reads per second of `run` over the repetitions; `run` does `count` reads."""
    rates = []
    for _ in range(REPETITIONS):
        start = time.perf_counter()
        run()
        rates.append(count / (time.perf_counter() - start))
    return statistics.median(rates)


def main():
    archive_path, cpp_json = sys.argv[1], sys.argv[2]
    archive = mv.Archive(archive_path)
    mapped = mv.Archive(archive_path, mapped=True)
    keys = [(e.namespace, e.file_id) for e in archive.entries() if 1792 <= e.size <= 2304]
    random.Random(11).shuffle(keys)
    payloads = archive.read_many(keys)
    work = tempfile.mkdtemp(prefix="marrowvale-pybench-")
    zips = {}
    for name, method, level in (("stored", zipfile.ZIP_STORED, None),
                                ("deflated", zipfile.ZIP_DEFLATED, 6)):
        path = os.path.join(work, f"{name}.zip")
        with zipfile.ZipFile(path, "w", method, compresslevel=level) as z:
            for (ns, fid), data in zip(keys, payloads):
                z.writestr(f"{ns}/{fid:08X}", data)
        zips[name] = zipfile.ZipFile(path)
    db = sqlite3.connect(os.path.join(work, "t.db"), check_same_thread=False)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, data BLOB)")
    db.executemany("INSERT INTO t VALUES (?, ?)", enumerate(payloads))
    db.commit()
    raw_path = os.path.join(work, "raw.mva")
    with mv.Writer(raw_path) as w:
        for (ns, fid), data in zip(keys, payloads):
            w.add(ns, fid, data, compress=False)
    raw = mv.Archive(raw_path)
    raw_mapped = mv.Archive(raw_path, mapped=True)
    members = [f"{ns}/{fid:08X}" for ns, fid in keys]
    rows = list(range(len(keys)))
    n = len(keys)

    def reads(read, items):
        def run():
            for item in items:
                read(*item) if isinstance(item, tuple) else read(item)
        return run

    cursor = db.cursor()

    def sqlite_read(row):
        return cursor.execute("SELECT data FROM t WHERE id = ?", (row,)).fetchone()[0]

    for (ns, fid), row, member in zip(keys[:50], rows, members):  # same bytes everywhere
        assert archive.read(ns, fid) == sqlite_read(row) == zips["deflated"].read(member)
        assert raw.read(ns, fid) == sqlite_read(row)

    single = {
        "marrowvale, file": rate(reads(archive.read, keys), n),
        "marrowvale, memory-mapped": rate(reads(mapped.read, keys), n),
        "marrowvale, file, stored raw": rate(reads(raw.read, keys), n),
        "marrowvale, memory-mapped, stored raw": rate(reads(raw_mapped.read, keys), n),
        "zipfile, stored": rate(reads(zips["stored"].read, members), n),
        "zipfile, deflated": rate(reads(zips["deflated"].read, members), n),
        "sqlite3, by integer key": rate(reads(sqlite_read, rows), n),
    }
    batches = [keys[i:i + BATCH] for i in range(0, n - BATCH + 1, BATCH)]
    # Each run reads the batches several times over: a run of a few tens of
    # milliseconds on two threads is at the mercy of one late wake-up.
    passes = 4
    batched = len(batches) * BATCH * passes

    def many(handle, part):
        def run():
            for batch in part * passes:
                handle.read_many(batch)
        return run

    def two_threads(handle):
        halves = (batches[0::2], batches[1::2])

        def run():
            threads = [threading.Thread(target=many(handle, h)) for h in halves]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        return run

    batch = {
        "marrowvale, file": rate(many(archive, batches), batched),
        "marrowvale, memory-mapped": rate(many(mapped, batches), batched),
        "marrowvale, file, stored raw": rate(many(raw, batches), batched),
        "marrowvale, memory-mapped, stored raw": rate(many(raw_mapped, batches), batched),
    }
    threaded = {
        "marrowvale, file": rate(two_threads(archive), batched),
        "marrowvale, memory-mapped": rate(two_threads(mapped), batched),
    }
    # Every key in one call: a batch of any size costs no more than a loop of reads.
    whole = {
        "marrowvale, file": rate(lambda: archive.read_many(keys), n),
        "marrowvale, memory-mapped": rate(lambda: mapped.read_many(keys), n),
    }
    cpp = {}
    for b in json.load(open(cpp_json))["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            cpp.setdefault(b["name"], []).append(b["items_per_second"])
    cpp_rate = {"marrowvale, file": statistics.median(cpp["BM_Read2K_CppFile"]),
                "marrowvale, memory-mapped": statistics.median(cpp["BM_Read2K_CppMapped"])}

    sqlite_rate = single["sqlite3, by integer key"]
    out = ["## Point reads from Python (2 KiB payloads, reads/s)", "",
           f"{n:,} keys of the main set's archive whose payloads are 1.75 to 2.25 KiB, each read once "
           f"per repetition in a fixed random order; medians of {REPETITIONS} repetitions. "
           "Half of them are text that the archive stores as zstd frames of about 1.1 KiB; "
           "\"stored raw\" is an archive of the same records written with compress=False, "
           "which stores them as zipfile stored and sqlite3 do.", "",
           "| contender | reads/s | vs zipfile stored | vs zipfile deflated | vs sqlite3 |",
           "|---|---|---|---|---|"]
    for name, r in single.items():
        out.append(f"| {name} | {r:,.0f} | {r / single['zipfile, stored']:.2f}x "
                   f"| {r / single['zipfile, deflated']:.2f}x | {r / sqlite_rate:.2f}x |")
    out += ["", f"`read_many` of {BATCH} keys (records/s), one thread and two threads each "
            "calling it on half the batches, and the C++ reader on the same keys:", "",
            "| source | read_many | vs sqlite3 per record | two threads | vs one thread "
            "| C++ point reads | Python point reads vs C++ |", "|---|---|---|---|---|---|---|"]
    for name in threaded:
        out.append(f"| {name.split(', ')[1]} | {batch[name]:,.0f} | {batch[name] / sqlite_rate:.2f}x "
                   f"| {threaded[name]:,.0f} | {threaded[name] / batch[name]:.2f}x "
                   f"| {cpp_rate[name]:,.0f} | {single[name] / cpp_rate[name]:.2f}x |")
    for name in (k for k in batch if k not in threaded):
        out.append(f"| {name.split(', ', 1)[1]} | {batch[name]:,.0f} "
                   f"| {batch[name] / sqlite_rate:.2f}x | | | | |")

    sources = ("marrowvale, file", "marrowvale, memory-mapped")
    raw_sources = ("marrowvale, file, stored raw", "marrowvale, memory-mapped, stored raw")
    every = sources + raw_sources

    def ratios(rates, against):
        return [rates[k] / against(k) for k in every]

    goals = [
        ("point reads vs zipfile stored", ratios(single, lambda k: single["zipfile, stored"]),
         1.5),
        ("point reads vs zipfile deflated",
         ratios(single, lambda k: single["zipfile, deflated"]), 3.0),
        ("point reads vs sqlite3", ratios(single, lambda k: sqlite_rate), 1.0),
        ("read_many vs sqlite3 per record", ratios(batch, lambda k: sqlite_rate), 2.0),
        ("read_many, two threads vs one", [threaded[k] / batch[k] for k in sources], 1.6),
        (f"read_many of all {n:,} keys vs point reads", [whole[k] / single[k] for k in sources],
         1.0),
        ("point reads vs the C++ reader", [single[k] / cpp_rate[k] for k in sources], 0.5),
    ]
    out += ["", "| goal (Python) | file | memory-mapped | file, stored raw "
            "| memory-mapped, stored raw | bound | status |", "|---|---|---|---|---|---|---|"]
    for what, values, bound in goals:
        cells = [f"{v:.2f}x" for v in values] + [""] * (len(every) - len(values))
        status = ", ".join("met" if v >= bound else "not met" for v in values)
        out.append(f"| {what} | {' | '.join(cells)} | >= {bound:.2f}x | {status} |")
    print("\n".join(out))
    for z in zips.values():
        z.close()
    db.close()
    for handle in (archive, mapped, raw, raw_mapped):
        handle.close()
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)


if __name__ == "__main__":
    main()
