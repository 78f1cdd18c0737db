"""Ctrl-C during a call: the KeyboardInterrupt must reach the caller, not be
swallowed by the library's callback and turned into a short result, and
must leave nothing the library allocated behind."""
import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

import marrowvale as mv

VERIFY = textwrap.dedent("""
    import os, signal, threading
    import marrowvale as mv
    path, count = sys.argv[1], 60000
    with mv.Writer(path, checksum=True) as w:
        for i in range(count):
            w.add("eor/portal", i, bytes([i % 251]) * 200, compress=False)
    raw = bytearray(open(path, "rb").read())
    for offset in range(100, len(raw) - count * 80, 97):  # payload bytes, not the index
        raw[offset] ^= 0xFF
    open(path, "wb").write(raw)
    a = mv.Archive(path, verify_checksums=True)
    every = len(a.verify())
    assert every > 1000, every
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        found = a.verify()
    except KeyboardInterrupt:
        print("interrupted")
    else:
        print(f"returned {len(found)} of {every}")
""").replace("import os,", "import sys, os,")


def test_ctrl_c_during_verify_reaches_the_caller(tmp_path):
    done = subprocess.run([sys.executable, "-c", VERIFY, str(tmp_path / "bad.mva")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    # A verify that ended before the signal came returns the whole list; one
    # that was interrupted raises. A partial list is the failure.
    out = done.stdout.strip()
    if out != "interrupted":
        returned, every = out.split()[1::2]
        assert returned == every, f"{out}; stderr: {done.stderr[-600:]}"


def _c_heap():
    """Bytes in use on the C heap (glibc's mallinfo2), or None without it."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None

    class Info(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
            "fordblks", "keepcost")]

    mallinfo2.restype = Info
    info = mallinfo2()
    return info.uordblks + info.hblkhd


@pytest.mark.parametrize("kind, how", [("archive", "read"), ("repository", "read"),
                                       ("archive", "read_many"), ("repository", "read_many")])
def test_ctrl_c_at_any_call_of_a_read_leaks_nothing(tmp_path, kind, how):
    if _c_heap() is None:
        pytest.skip("no mallinfo2 to measure the C heap with")
    path = tmp_path / "one.mva"
    payload = b"p" * 5000
    with mv.Writer(path) as w:
        w.add("eor/portal", 1, payload)
    handle = mv.Archive(path) if kind == "archive" else mv.Repository([path])
    read = handle.read if how == "read" else lambda *key: handle.read_many([key])[0]
    package = os.path.dirname(mv.__file__)
    outer = sys.gettrace()
    held, missing = ("eor/portal", 1), ("eor/portal", 2)

    def interrupted_everywhere(key):
        """Reads `key` once per Python call the read makes inside the package,
        raising KeyboardInterrupt on entry to that call (where a signal
        handler's exception lands); the number of calls."""
        point = 0
        while True:
            calls = 0

            def tracer(frame, event, arg):
                nonlocal calls
                if frame.f_code.co_filename.startswith(package):
                    calls += 1
                    if calls > point:
                        raise KeyboardInterrupt
                return None

            sys.settrace(tracer)
            try:
                got = read(*key)
                assert got == payload
            except KeyboardInterrupt:
                point += 1
                continue
            except mv.NotFoundError:
                assert key != held
            finally:
                sys.settrace(outer)
            return point

    # A missing key's read builds its exception in calls of its own.
    assert interrupted_everywhere(missing) > interrupted_everywhere(held) >= 1
    rounds = 3000
    before = _c_heap()
    for _ in range(rounds):
        interrupted_everywhere(held)
        interrupted_everywhere(missing)
    grown = _c_heap() - before
    # An error object or payload left behind once a round is 100 bytes or more.
    assert grown < rounds * 8, f"the C heap grew {grown} bytes over {rounds} rounds"
    assert read(*held) == payload
