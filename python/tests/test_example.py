"""The Python example of the README, run as written against the sample archive."""
import os
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def example_code():
    text = README.read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert blocks, "the README shows no Python example"
    return blocks[0]


def test_readme_example_runs_as_written(assets, tmp_path, monkeypatch):
    (tmp_path / "dats").mkdir()
    os.symlink(assets, tmp_path / "dats" / "assets.mva")
    monkeypatch.chdir(tmp_path)
    scope = {}
    exec(compile(example_code(), str(README), "exec"), scope)
    mv = scope["mv"]
    # What the example left behind: the updated archive holds the added key
    # and no longer the removed one; nothing else is in the folder.
    with mv.Archive("out.mva") as out:
        assert ("eor/portal", 0x0E000099) in out
        assert ("eor/portal", 0x0E000002) not in out
        assert out.read("eor/portal", 0x0E000099) == b"..."
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dats", "out.mva"]
    assert scope["many"][0] == scope["data"]
