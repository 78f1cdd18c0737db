"""Reading archives: every way of opening one, the entry listings and the
payloads, against what was written and what mva says of the same archive."""
import array
import json
import subprocess
from enum import IntEnum

import pytest

import marrowvale as mv

# Payloads of a small archive: compressible, incompressible, empty, across
# namespaces that sort differently from the order they are added in.
PAYLOADS = {
    ("eor/portal", 0x0E000002): b"spell " * 400,
    ("eor/portal", 0x0E000004): bytes(range(256)),
    ("eor/cell", 0x01000001): b"",
    ("marrowvale/core", 0x4D4F544B): b"\x00" * 5000,
}


class Spell(IntEnum):
    TABLE = 0x0E000002


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    path = tmp_path_factory.mktemp("small") / "small.mva"
    with mv.Writer(path, jobs=1) as w:
        for (ns, fid), data in reversed(list(PAYLOADS.items())):
            w.add(ns, fid, data, compress=fid != 0x0E000004, pruned=ns == "eor/cell")
    return path


@pytest.mark.parametrize("how", ["path", "str", "mapped", "bytes", "bytearray", "memoryview",
                                 "array"])
def test_every_source_reads_the_same(small, how):
    source = {"path": small, "str": str(small), "mapped": small}.get(how)
    if source is None:
        source = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview,
                  "array": lambda b: array.array("B", b)}[how](small.read_bytes())
    with mv.Archive(source, mapped=how == "mapped") as a:
        assert a.namespaces == ["eor/cell", "eor/portal", "marrowvale/core"]
        assert len(a) == len(PAYLOADS)
        for (ns, fid), data in PAYLOADS.items():
            assert a.read(ns, fid) == data
            assert (ns, fid) in a
        assert a.read_many(list(PAYLOADS)) == list(PAYLOADS.values())
        # Labels of different lengths, each used by keys far apart in the batch.
        mixed = [k for pair in zip(PAYLOADS, reversed(list(PAYLOADS))) for k in pair]
        assert a.read_many(mixed) == [PAYLOADS[k] for k in mixed]
        assert a.read_many([["eor/portal", Spell.TABLE]]) == [a.read("eor/portal", Spell.TABLE)]
        assert a.read_many(iter([])) == []
        assert ("eor/portal", 0x0E000003) not in a
        assert a.verify() == []


def test_entries_are_in_index_order_with_their_flags(small):
    with mv.Archive(small) as a:
        entries = list(a.entries())
        assert [(e.namespace, e.file_id) for e in entries] == sorted(PAYLOADS)
        by_key = {(e.namespace, e.file_id): e for e in entries}
        spell = by_key["eor/portal", 0x0E000002]
        assert spell.compressed and spell.stored_size < spell.size == 2400
        raw = by_key["eor/portal", 0x0E000004]
        assert not raw.compressed and raw.stored_size == raw.size == 256
        assert by_key["eor/cell", 0x01000001].pruned
        assert not any(e.checksummed for e in entries)
        assert all(e.type_id == mv.file_type(e.file_id) for e in entries)
        assert [e.file_id for e in a.entries(namespace="eor/portal")] == [0x0E000002, 0x0E000004]
        assert list(a.entries(namespace="eor/none")) == []
        assert a.entry("eor/portal", 0x0E000002) == spell
        assert a.entry("eor/portal", 0x0E000003) is None


def test_entry_reprs_write_ids_as_messages_do(small):
    with mv.Archive(small) as a:
        spell = a.entry("eor/portal", 0x0E000002)
        bad = mv.BadEntry("eor/portal", 3, 0x0E000004, "damaged")
    assert repr(spell) == (
        "Entry(namespace='eor/portal', file_id=0x0E000002, type_id=0x0000000E, size=2400, "
        f"stored_size={spell.stored_size}, compressed=True, pruned=False, checksummed=False)")
    assert repr(bad) == ("BadEntry(namespace='eor/portal', index=3, file_id=0x0E000004, "
                         "message='damaged')")
    # Still an expression that builds the same tuple.
    assert eval(repr(spell), {"Entry": mv.Entry}) == spell


def mva_decode(mva, source, record):
    """What `mva decode SOURCE RECORD --json` prints: the document, or the
    error message and its causes."""
    done = subprocess.run([str(mva), "decode", str(source), record, "--json"],
                          capture_output=True, text=True)
    if done.returncode == 0:
        return json.loads(done.stdout), None
    message = done.stderr.rstrip("\n").removeprefix("mva: error: ")
    return None, message.split("\n  caused by: ")


def test_records_decode_as_mva_prints_them(assets, mva, tmp_path):
    damaged = tmp_path / "damaged.mva"
    with mv.Writer(damaged) as w:
        w.add("eor/portal", 0x0E00000E, b"\x0e\x00\x00\x0e\x05")  # a spell table cut short
    with mv.Archive(assets) as a, mv.Repository(assets.parent) as r, mv.Archive(damaged) as d:
        for source, handles in ((assets, (a, r)), (damaged, (d,))):
            for record in mv.RECORDS:
                document, failure = mva_decode(mva, source, record)
                for handle in handles:
                    if document is not None:
                        assert handle.decode(record) == document
                        continue
                    with pytest.raises(mv.ContentError) as raised:
                        handle.decode(record)
                    if handle is not r:  # the repository names the folder, mva the file
                        assert [str(raised.value), *raised.value.causes] == failure
        with pytest.raises(mv.ContentError) as raised:
            d.decode("spells")
        assert str(raised.value) == "failed to parse spell table"
        assert raised.value.causes[0].startswith("failed to fill whole buffer")


def test_a_walk_outlives_close(small):
    a = mv.Archive(small)
    walk = a.entries()
    first = next(walk)
    a.close()
    a.close()
    assert a.closed
    assert [first, *walk] == sorted(walk_all(small), key=lambda e: (e.namespace, e.file_id))


def walk_all(path):
    with mv.Archive(path) as a:
        return list(a)


def test_checksums_are_written_and_checked(tmp_path):
    path = tmp_path / "sum.mva"
    with mv.Writer(path, checksum=True) as w:
        w.add("eor/portal", 1, b"x" * 100, compress=False)
    data = bytearray(path.read_bytes())
    with mv.Archive(path) as a:
        assert a.entry("eor/portal", 1).checksummed
    data[24] ^= 0xFF  # the first payload byte follows the 24-byte header
    with mv.Archive(bytes(data), verify_checksums=True) as a:
        with pytest.raises(mv.CorruptionError):
            a.read("eor/portal", 1)
        [bad] = a.verify()
        assert (bad.namespace, bad.index, bad.file_id) == ("eor/portal", 0, 1)
        assert "checksum" in bad.message.lower()
    with mv.Archive(bytes(data)) as a:
        assert a.read("eor/portal", 1) != b"x" * 100  # unchecked by default, as in C++
