"""A repository of one archive named by a path (not a directory, not a list):
the library must see the path the caller gave, whatever its length."""
import shutil

import pytest

import marrowvale as mv


@pytest.mark.parametrize("name", ["a.mva", "ab.mva", "abc.mva", "abcd.mva", "abcdefgh.mva"])
def test_one_archive_by_a_short_relative_path(assets, tmp_path, monkeypatch, name):
    shutil.copyfile(assets, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    with mv.Repository(name) as r:
        assert r.layers == [name]
        assert r.read("eor/portal", 0x0E000002) == mv.Archive(name).read("eor/portal", 0x0E000002)


def test_one_archive_by_paths_of_every_length(assets, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    refused = []
    for length in range(5, 200):
        name = "a" * (length - 4) + ".mva"
        shutil.copyfile(assets, name)
        try:
            with mv.Repository(name) as r:
                if r.layers != [name]:
                    refused.append((length, r.layers))
        except mv.Error as e:
            refused.append((length, str(e)))
        (tmp_path / name).unlink()
    assert refused == []
