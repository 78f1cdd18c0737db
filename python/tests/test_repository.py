"""Repositories: precedence, the merged view, skipped archives, emotes."""
import pytest

import marrowvale as mv


@pytest.fixture()
def stack(tmp_path):
    top, bottom = tmp_path / "top.mva", tmp_path / "bottom.mva"
    with mv.Writer(bottom) as w:
        w.add("eor/portal", 1, b"bottom 1")
        w.add("eor/portal", 2, b"bottom 2")
        w.add("eor/portal", 3, b"bottom 3")
    with mv.Writer(top) as w:
        w.add("eor/portal", 2, b"top 2")
        w.add("eor/portal", 3, b"top 3 pruned", pruned=True)
        w.add("eor/portal", 4, b"top 4")
    return top, bottom


def test_first_layer_wins_and_pruned_entries_lose(stack):
    top, bottom = stack
    with mv.Repository([top, bottom]) as r:
        assert r.layers == [str(top), str(bottom)]
        assert r.skipped == []
        assert [r.read("eor/portal", i) for i in (1, 2, 3, 4)] == [
            b"bottom 1", b"top 2", b"bottom 3", b"top 4"]
        view = {e.file_id: e for e in r.entries()}
        assert sorted(view) == [1, 2, 3, 4]
        assert (view[1].layer, view[1].hides) == (1, ())
        assert view[2].layer == 0 and [h.layer for h in view[2].hides] == [1]
        assert view[2].hides[0].size == len(b"bottom 2")
        assert view[3].layer == 1 and [(h.layer, h.pruned) for h in view[3].hides] == [(0, True)]
        assert repr(view[2]).startswith("LayeredEntry(namespace='eor/portal', file_id=0x00000002, "
                                        "type_id=0x")
        assert repr(view[2].hides[0]).startswith("Hidden(layer=1, type_id=0x")
        assert ", size=8, " in repr(view[2].hides[0])
        with pytest.raises(mv.NotFoundError) as raised:
            r.read("eor/portal", 5)
        assert str(raised.value) == "File ID 00000005 not found in provider"



# Each key of the stack: the payload and layer that win it, or None when no layer holds it.
WINNERS = [
    (("eor/portal", 1), (b"bottom 1", 1)),
    (("eor/portal", 2), (b"top 2", 0)),  # hides the bottom's
    (("eor/portal", 3), (b"bottom 3", 1)),  # the top's is pruned
    (("eor/portal", 4), (b"top 4", 0)),
    (("eor/portal", 5), None),
    (("eor/cell", 2), None),  # a namespace no layer declares
]


@pytest.mark.parametrize("key, winner", WINNERS)
def test_contains_entry_and_read_many_agree_with_the_winning_layer(stack, key, winner):
    with mv.Repository(list(stack)) as r, mv.Archive(stack[0]) as top, \
            mv.Archive(stack[1]) as bottom:
        assert (key in r) is (winner is not None)
        if winner is None:
            assert r.entry(*key) is None
            with pytest.raises(mv.NotFoundError) as batch:
                r.read_many([("eor/portal", 1), key])
            with pytest.raises(mv.NotFoundError) as single:
                r.read(*key)
            assert str(batch.value) == str(single.value)
            return
        payload, layer = winner
        assert r.entry(*key) == [top, bottom][layer].entry(*key)
        assert r.entry(*key).size == len(payload) and not r.entry(*key).pruned
        assert r.read_many([key, key]) == [payload, payload] == [r.read(*key)] * 2


def test_the_issues_key_is_in_the_sample(assets):
    with mv.Repository([assets]) as r, mv.Archive(assets) as a:
        assert ("eor/portal", 0x0E000002) in r
        assert ("eor/portal", 0x0E000003) not in r
        assert r.entry("eor/portal", 0x0E000002) == a.entry("eor/portal", 0x0E000002)


def test_long_batches_keep_their_order_and_raise_the_first_failure(tmp_path):
    path = tmp_path / "many.mva"
    with mv.Writer(path) as w:
        for i in range(1000):
            w.add("eor/portal", 2 * i, b"%d" % i * (i % 7))
    keys = [("eor/portal", 2 * i) for i in reversed(range(1000))]
    with mv.Archive(path) as a, mv.Repository([path]) as r:
        for handle in (a, r):
            assert handle.read_many(keys) == [b"%d" % i * (i % 7) for i in reversed(range(1000))]
            # Missing keys late in the batch, past its first library call: the first is raised.
            with pytest.raises(mv.NotFoundError) as raised:
                handle.read_many(keys[:700] + [("eor/portal", 3)] + keys + [("eor/portal", 5)])
            assert "00000003" in str(raised.value)

def test_a_directory_skips_what_it_cannot_read(stack, tmp_path):
    (tmp_path / "broken.mva").write_bytes(b"not an archive at all, but long enough " * 4)
    with mv.Repository(tmp_path) as r:
        assert sorted(r.layers) == sorted(str(p) for p in stack)
        [(path, reason)] = r.skipped
        assert path == str(tmp_path / "broken.mva")
        assert "Invalid magic for format: MVA" in reason


def test_emotes_resolve_from_the_chat_pose_table(assets, mva):
    import json
    import subprocess
    table = json.loads(subprocess.run([str(mva), "decode", str(assets), "chatpose", "--json"],
                                      check=True, capture_output=True).stdout)
    token, pose = next(iter(table["chat_pose_hash"].items()))
    with mv.Repository([assets]) as r:
        emote = r.emote(token)
        assert emote is not None and emote.pose == pose
        assert r.emote("*no such token*") is None
        with pytest.raises(TypeError):
            r.emote(b"*wave*")
