"""Fixtures of the package's tests. The runner (run-tests.sh) passes the
forged sample archive, the mva program and the hostile archives through the
environment."""
import os
import pathlib

import pytest


def _env_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set: run the tests through python/tests/run-tests.sh")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def assets():
    """The forged sample archive (dats/assets.mva of the examples)."""
    return _env_path("MARROWVALE_ASSETS")


@pytest.fixture(scope="session")
def mva():
    """The mva program of the same build."""
    return _env_path("MVA")


@pytest.fixture(scope="session")
def hostile_dir():
    """A folder of archives that lie about their sizes (sparse files)."""
    return _env_path("MARROWVALE_HOSTILE_DIR")
