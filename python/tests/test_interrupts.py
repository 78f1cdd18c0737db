"""Ctrl-C during a long call: the KeyboardInterrupt must reach the caller,
not be swallowed by the library's callback and turned into a short result."""
import subprocess
import sys
import textwrap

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
