"""Writers and the updater: atomic results, nothing left behind on failure."""
import threading

import pytest

import marrowvale as mv


def names(folder):
    return sorted(p.name for p in folder.iterdir())


def test_an_exception_in_the_block_leaves_nothing(tmp_path):
    with pytest.raises(RuntimeError):
        with mv.Writer(tmp_path / "out.mva") as w:
            w.add("eor/portal", 1, b"payload" * 1000)
            raise RuntimeError("stop")
    assert names(tmp_path) == []
    (tmp_path / "out.mva").write_bytes(b"old")
    with pytest.raises(RuntimeError):
        with mv.Writer(tmp_path / "out.mva", force=True) as w:
            w.add("eor/portal", 1, b"new")
            raise RuntimeError("stop")
    assert names(tmp_path) == ["out.mva"]
    assert (tmp_path / "out.mva").read_bytes() == b"old"


def test_a_failed_add_keeps_the_writer_usable(tmp_path):
    with mv.Writer(tmp_path / "out.mva") as w:
        w.add("eor/portal", 1, b"first")
        with pytest.raises(mv.DuplicateNamespacedIdError):
            w.add("eor/portal", 1, b"again")
        w.add("eor/portal", 2, b"second")
    with mv.Archive(tmp_path / "out.mva") as a:
        assert a.read_many([("eor/portal", 1), ("eor/portal", 2)]) == [b"first", b"second"]


def test_jobs_do_not_change_the_archive(tmp_path):
    payloads = [bytes([i % 7]) * (i * 97) for i in range(60)]
    for jobs in (1, 0, 3):
        with mv.Writer(tmp_path / f"{jobs}.mva", jobs=jobs, checksum=True) as w:
            for i, data in enumerate(payloads):
                w.add("eor/portal", 0x0E000000 + i, data, type_id=7, compress=i % 2 == 0)
    assert (tmp_path / "0.mva").read_bytes() == (tmp_path / "1.mva").read_bytes()
    assert (tmp_path / "3.mva").read_bytes() == (tmp_path / "1.mva").read_bytes()
    with mv.Archive(tmp_path / "1.mva") as a:
        entries = list(a)
        assert [e.compressed for e in entries[2::2]] == [True] * 29
        assert not any(e.compressed for e in entries[1::2])
        assert all(e.checksummed and e.type_id == 7 for e in entries)


def test_writer_threads_take_turns(tmp_path):
    with mv.Writer(tmp_path / "out.mva", jobs=2) as w:
        def add(start):
            for i in range(start, 400, 4):
                w.add("eor/portal", i, i.to_bytes(4, "little") * 200)
        threads = [threading.Thread(target=add, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    with mv.Archive(tmp_path / "out.mva") as a:
        assert [a.read("eor/portal", i) for i in range(400)] == [
            i.to_bytes(4, "little") * 200 for i in range(400)]


def test_the_updater_commits_at_the_end_of_its_block_only(tmp_path):
    path = tmp_path / "u.mva"
    with mv.Writer(path) as w:
        w.add("eor/portal", 1, b"one")
        w.add("eor/portal", 2, b"two")
    with pytest.raises(RuntimeError):
        with mv.Updater(path) as u:
            u.add("eor/portal", 3, b"three")
            raise RuntimeError("stop")
    # The dropped payload's bytes may stay in the file, unreferenced.
    with mv.Archive(path) as a:
        assert [(e.file_id, a.read(e.namespace, e.file_id)) for e in a] == [(1, b"one"), (2, b"two")]
    with mv.Updater(path) as u:
        with pytest.raises(mv.PathError, match="another update holds its lock"):
            mv.Updater(path)
        u.add("eor/portal", 1, b"ONE")
        assert u.remove("eor/portal", 2) is True
        assert u.remove("eor/portal", 9) is False
        u.add("eor/portal", 3, b"three")
    assert names(tmp_path) == ["u.mva"]
    with mv.Archive(path) as a:
        assert [(e.file_id, a.read(e.namespace, e.file_id)) for e in a] == [
            (1, b"ONE"), (3, b"three")]
    u = mv.Updater(path)
    u.remove("eor/portal", 1)
    assert u.commit() == mv.UpdateResult(added=0, replaced=0, removed=1, entries=1)


def lookup_hints_of(mva, path):
    """What `mva info` says of the archive's lookup hints: the spacing, or None."""
    import re
    import subprocess
    done = subprocess.run([str(mva), "info", str(path)], capture_output=True, text=True,
                          check=True)
    found = re.search(r"lookup hints every (\d+) records", done.stdout)
    return int(found.group(1)) if found else None


@pytest.mark.parametrize("hints", [False, True])
def test_the_hints_option_writes_lookup_hints(tmp_path, mva, hints):
    path = tmp_path / "out.mva"
    with mv.Writer(path, hints=hints) as w:
        for i in range(1, 200):
            w.add("eor/portal", i, b"payload %d" % i)
    # One hint per 64 records of a namespace, as the library writes them.
    assert lookup_hints_of(mva, path) == (64 if hints else None)
    with mv.Archive(path) as a:
        assert a.read("eor/portal", 150) == b"payload 150"


def test_an_update_adds_lookup_hints_when_asked_and_keeps_them(tmp_path, mva):
    path = tmp_path / "out.mva"
    with mv.Writer(path) as w:
        w.add("eor/portal", 1, b"first")
    with mv.Updater(path) as u:
        u.add("eor/portal", 2, b"second")
    assert lookup_hints_of(mva, path) is None
    with mv.Updater(path, hints=True) as u:
        u.add("eor/portal", 3, b"third")
    assert lookup_hints_of(mva, path) == 64
    with mv.Updater(path) as u:
        u.remove("eor/portal", 1)
    assert lookup_hints_of(mva, path) == 64


def test_the_writers_compress_option_is_the_default_of_add(tmp_path):
    path = tmp_path / "out.mva"
    with mv.Writer(path, compress=False) as w:
        w.add("eor/portal", 1, b"a" * 4000)
        w.add("eor/portal", 2, b"a" * 4000, compress=True)
    with mv.Archive(path) as a:
        assert a.entry("eor/portal", 1).stored_size == 4000
        assert a.entry("eor/portal", 2).stored_size < 4000


def test_the_level_option_sets_how_hard_zstd_works(tmp_path):
    # Text that the higher level finds more of: words drawn with a fixed seed.
    import random
    rng = random.Random(7)
    words = [b"spell ", b"portal ", b"cell ", b"emote ", b"motion "]
    text = b"".join(rng.choice(words) for _ in range(40000))
    stored = {}
    for level in (1, 19):
        path = tmp_path / f"level{level}.mva"
        with mv.Writer(path, level=level) as w:
            w.add("eor/portal", 1, text)
        with mv.Updater(path, level=level) as u:
            u.add("eor/portal", 2, text)
        with mv.Archive(path) as a:
            assert a.read("eor/portal", 1) == a.read("eor/portal", 2) == text
            stored[level] = [a.entry("eor/portal", i).stored_size for i in (1, 2)]
    assert stored[1][0] == stored[1][1] and stored[19][0] == stored[19][1]
    assert stored[19][0] < stored[1][0] < len(text)
    for bad in (0, 20):
        with pytest.raises(mv.InvalidArgumentError, match="MV_OPT_LEVEL"):
            mv.Writer(tmp_path / "bad.mva", level=bad)
    with pytest.raises(TypeError, match="level is an int, not bool"):
        mv.Writer(tmp_path / "bad.mva", level=True)
    assert not (tmp_path / "bad.mva").exists()
