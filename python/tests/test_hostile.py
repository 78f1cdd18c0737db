"""Hostile input: archives that lie about sizes, damaged and random bytes.
Each ends in an mv.Error of a kind that fits the damage, with memory bounded,
in a child process whose address space is capped so that a reader trusting a
claimed size fails the test instead of the machine."""
import random
import resource
import subprocess
import sys
import textwrap

import pytest

import marrowvale as mv

# What reading each hostile archive whole may end in.
HOSTILE = {
    "lying-frame.mva": {"LimitExceededError", "DecompressionFailedError", "CorruptionError"},
    "rle-3gib.mva": {"LimitExceededError", "DecompressionFailedError"},
    "zeros-512mib.mva": {"LimitExceededError"},
    "face-strips.mva": {"LimitExceededError", "ContentError", "BinReadError"},
    "sparse-metadata.mva": {"LimitExceededError", "CorruptionError"},
}

READ_ALL = textwrap.dedent("""
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    import marrowvale as mv

    def read_all(source):
        with mv.Archive(source) as a:
            for e in a.entries():
                a.read(e.namespace, e.file_id)
            for record in mv.RECORDS:
                try:
                    a.decode(record)
                except mv.ContentError as e:
                    if "not found" not in " ".join([str(e), *e.causes]):
                        raise
            return a.verify()

    def kind(source):
        try:
            return "sound " + repr(read_all(source))
        except mv.Error as e:
            return type(e).__name__

    path = sys.argv[1]
    # By path, and as bytes where the file is not a sparse giant.
    print(kind(path))
    with open(path, "rb") as f:
        f.seek(0, 2)
        if f.tell() < (64 << 20):
            f.seek(0)
            print(kind(f.read()))
""")


def test_the_set_is_what_this_test_knows(hostile_dir):
    assert sorted(p.name for p in hostile_dir.iterdir()) == sorted(HOSTILE)


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_archives_end_in_errors(hostile_dir, name):
    done = subprocess.run([sys.executable, "-c", READ_ALL, str(hostile_dir / name)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    kinds = done.stdout.split()
    assert kinds and set(kinds) <= HOSTILE[name], done.stdout
    assert len(kinds) == (1 if name == "sparse-metadata.mva" else 2), done.stdout


def damaged(data: bytes, rng: random.Random) -> bytes:
    out = bytearray(data)
    region = rng.choice(["header", "index", "anywhere", "truncate"])
    if region == "truncate":
        return bytes(out[:rng.randrange(len(out))])
    start = {"header": 0, "index": max(0, len(out) - 60 * 5), "anywhere": 0}[region]
    for _ in range(rng.randint(1, 8)):
        out[rng.randrange(start, len(out) if region != "header" else 24)] = rng.randrange(256)
    return bytes(out)


def test_damaged_and_random_bytes_never_crash(assets):
    """Every damaged copy either reads (a payload byte changed) or raises an
    mv.Error; the child process must survive all of them."""
    script = textwrap.dedent("""
        import random, resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import marrowvale as mv
        sys.path.insert(0, sys.argv[2])
        from test_hostile import damaged
        data = open(sys.argv[1], "rb").read()
        rng = random.Random(20261213)
        kinds = {}
        for i in range(600):
            case = damaged(data, rng) if i % 4 else bytes(rng.randrange(256) for _ in range(rng.randrange(200)))
            try:
                with mv.Archive(case) as a:
                    for e in a.entries():
                        a.read(e.namespace, e.file_id)
                    a.verify()
                    for record in mv.RECORDS:
                        try:
                            a.decode(record)
                        except mv.Error:
                            pass
                kind = "read"
            except mv.Error as e:
                kind = type(e).__name__
            kinds[kind] = kinds.get(kind, 0) + 1
        print(sorted(kinds.items()))
    """)
    import pathlib
    done = subprocess.run([sys.executable, "-c", script, str(assets),
                           str(pathlib.Path(__file__).parent)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    kinds = dict(eval(done.stdout))
    allowed = {"read", "InvalidMagicError", "UnsupportedVersionError", "CorruptionError",
               "LimitExceededError", "DecompressionFailedError", "NotFoundError",
               "InvalidNamespaceError", "BinReadError", "ContentError", "IoError"}
    assert set(kinds) <= allowed, kinds
    assert kinds.get("InvalidMagicError", 0) > 0 and kinds.get("CorruptionError", 0) > 0
