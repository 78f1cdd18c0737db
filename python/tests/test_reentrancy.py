"""Re-entrancy: Python code that runs in the middle of a read on the same
thread (a signal handler, a trace function, a finalizer) and reads too. The
outer read must still return its own payload, and the process must survive."""
import subprocess
import sys
import textwrap

import pytest

SETUP = textwrap.dedent("""
    import signal, sys
    import marrowvale as mv
    source = mv.Archive if sys.argv[2] == "archive" else (lambda p: mv.Repository([p]))
    a = source(sys.argv[1])
    entries = list(mv.Archive(sys.argv[1]).entries())
    big = max(entries, key=lambda e: e.size)
    small = min(entries, key=lambda e: e.size)
    BIG = a.read(big.namespace, big.file_id)
    SMALL = a.read(small.namespace, small.file_id)
""")

# A trace function that reads once, on the first line event of the read's
# frame after the library call returned.
TRACED = SETUP + textwrap.dedent("""
    fired = []
    def local(frame, event, arg):
        if event == "line" and "status" in frame.f_locals and not fired:
            fired.append(a.read(big.namespace, big.file_id))
        return local
    def tracer(frame, event, arg):
        return local if frame.f_code.co_name in ("read", "read_one") else None
    sys.settrace(tracer)
    got = a.read(small.namespace, small.file_id)
    sys.settrace(None)
    assert fired == [BIG], "the inner read went wrong"
    assert got == SMALL, f"the outer read returned {len(got)} bytes, not its own {len(SMALL)}"
    print("ok")
""")

# A SIGALRM handler that reads, firing every half millisecond while the main
# program reads in a loop.
SIGNALLED = SETUP + textwrap.dedent("""
    wrong = []
    def handler(signum, frame):
        if a.read(big.namespace, big.file_id) != BIG:
            wrong.append("handler")
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    for _ in range(200000):
        if a.read(small.namespace, small.file_id) != SMALL:
            wrong.append("main")
    signal.setitimer(signal.ITIMER_REAL, 0)
    assert not wrong, wrong[:5]
    print("ok")
""")


@pytest.mark.parametrize("kind", ["archive", "repository"])
def test_a_read_inside_a_read_on_the_same_thread(assets, kind):
    done = subprocess.run([sys.executable, "-c", TRACED, str(assets), kind],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]


def test_a_signal_handler_that_reads(assets):
    done = subprocess.run([sys.executable, "-c", SIGNALLED, str(assets), "archive"],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-2000:]


# A writer's add re-entered from code that runs inside add on the same thread
# (here a trace function; a signal handler is the same): it must not wait
# forever on the writer's own lock. Either both payloads are written or the
# inner add is refused with an exception.
WRITER = textwrap.dedent("""
    import sys
    import marrowvale as mv
    w = mv.Writer(sys.argv[1])
    fired = []
    def local(frame, event, arg):
        if event == "line" and "handle" in frame.f_locals and not fired:
            fired.append(1)
            try:
                w.add("eor/portal", 2, b"inner")
            except Exception as e:
                fired.append(type(e).__name__)
        return local
    sys.settrace(lambda f, e, a: local if f.f_code.co_name == "add" else None)
    w.add("eor/portal", 1, b"outer")
    sys.settrace(None)
    w.close()
    print("ok", fired)
""")


def test_a_writer_add_inside_an_add_does_not_hang(tmp_path):
    try:
        done = subprocess.run([sys.executable, "-c", WRITER, str(tmp_path / "out.mva")],
                              capture_output=True, text=True, timeout=15)
    except subprocess.TimeoutExpired:
        pytest.fail("the inner add waited forever on the writer's lock")
    assert done.returncode == 0 and done.stdout.startswith("ok"), done.stderr[-2000:]
