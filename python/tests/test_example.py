"""The Python example of docs/library.md, run as written against the sample archive."""
import os
import pathlib
import re

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "library.md"


def example_code():
    text = GUIDE.read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert blocks, "docs/library.md shows no Python example"
    return blocks[0]


def test_guide_example_runs_as_written(assets, tmp_path, monkeypatch):
    (tmp_path / "dats").mkdir()
    os.symlink(assets, tmp_path / "dats" / "assets.mva")
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(example_code(), str(GUIDE), "exec"), scope)
    mv = scope["mv"]
    # What the example left behind: the updated archive holds the added key
    # and no longer the removed one; nothing else is in the folder.
    with mv.Archive("out.mva") as out:
        assert ("eor/portal", 0x0E000099) in out
        assert ("eor/portal", 0x0E000002) not in out
        assert out.read("eor/portal", 0x0E000099) == b"..."
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dats", "out.mva"]
    assert scope["many"][0] == scope["data"]


def test_guide_example_emote_returns_what_its_comment_shows(assets, tmp_path):
    import marrowvale as mv

    line = next(line for line in example_code().splitlines() if "r.emote(" in line)
    call, comment = (part.strip() for part in line.split("#", 1))
    (tmp_path / "dats").mkdir()
    os.symlink(assets, tmp_path / "dats" / "assets.mva")
    with mv.Repository(str(tmp_path / "dats")) as r:
        assert repr(eval(call, {"r": r})) == comment.split(";")[0]
