"""A failure inside a writer's block: the temporary file must be gone as soon
as the block is left, not once the exception object happens to be freed."""
import pytest

import marrowvale as mv


def test_a_failed_add_leaves_no_temporary_once_the_block_is_left(tmp_path):
    with pytest.raises(mv.DuplicateNamespacedIdError) as raised:
        with mv.Writer(tmp_path / "out.mva") as w:
            w.add("eor/portal", 1, b"first")
            w.add("eor/portal", 1, b"again")
    # The block is over and the writer discarded; the exception is still held
    # (as an except clause, a logger or an interactive session holds it).
    assert w.closed
    assert sorted(p.name for p in tmp_path.iterdir()) == [], raised.value


def test_the_temporary_is_gone_inside_the_except_clause(tmp_path):
    try:
        with mv.Writer(tmp_path / "out.mva") as w:
            w.add("eor/portal", 7, b"x")
            w.add("eor/portal", 7, b"y")
    except mv.DuplicateNamespacedIdError:
        left = sorted(p.name for p in tmp_path.iterdir())
    assert left == []


def test_a_writer_left_open_at_exit_leaves_no_temporary(tmp_path):
    """A program that ends with a writer never closed, while a daemon thread
    runs (a pool's worker, a watchdog): the unfinished archive goes, as it
    does when no such thread runs."""
    import subprocess
    import sys
    import textwrap
    script = textwrap.dedent("""
        import sys, threading, time
        import marrowvale as mv
        def watchdog():
            time.sleep(60)
        if sys.argv[2] == "daemon":
            threading.Thread(target=watchdog, daemon=True).start()
        w = mv.Writer(sys.argv[1])
        w.add("eor/portal", 1, b"payload")
    """)
    for mode in ("alone", "daemon"):
        done = subprocess.run([sys.executable, "-c", script, str(tmp_path / f"{mode}.mva"), mode],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert sorted(p.name for p in tmp_path.iterdir()) == [], mode
