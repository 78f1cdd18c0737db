"""Threads: reads in parallel while another thread closes the handle."""
import threading

import marrowvale as mv


def test_reads_race_a_close_without_harm(tmp_path):
    path = tmp_path / "t.mva"
    with mv.Writer(path) as w:
        for i in range(200):
            w.add("eor/portal", i, bytes([i]) * 3000)
    for mapped in (False, True):
        a = mv.Archive(path, mapped=mapped)
        outcomes = []

        def reader():
            got = {"read": 0, "closed": 0}
            for k in range(2000):
                i = k % 200
                try:
                    assert a.read("eor/portal", i) == bytes([i]) * 3000
                    assert a.read_many([("eor/portal", i)]) == [bytes([i]) * 3000]
                    got["read"] += 1
                except ValueError as e:
                    assert "closed" in str(e)
                    got["closed"] += 1
            outcomes.append(got)

        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        a.close()
        for t in threads:
            t.join()
        assert len(outcomes) == 4
        assert all(o["read"] + o["closed"] == 2000 for o in outcomes)
