"""Exceptions sent between processes keep what they carry."""
import errno
import pickle

import pytest

import marrowvale as mv


def test_an_exception_survives_pickling(tmp_path):
    # multiprocessing and concurrent.futures send a worker's exception back pickled.
    with pytest.raises(mv.PathError) as raised:
        mv.Repository([str(tmp_path / "missing")])
    back = pickle.loads(pickle.dumps(raised.value))
    assert type(back) is mv.PathError
    assert str(back) == str(raised.value)
    assert back.errno == errno.ENOENT
    assert back.causes == raised.value.causes != []
