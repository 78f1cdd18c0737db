"""Marrowvale: MVA archives of DAT records, for Python.

Open an archive (a path, an http(s):// URL, or bytes) with Archive, a stack of
archives with Repository, write one with Writer and change one in place with
Updater. A failure of the library is an Error subclass whose str() is the
library's message; a wrong type is a TypeError, a bad value a ValueError (the
Error subclasses InvalidArgumentError and InvalidNamespaceError among them), a
handle used after its block a ValueError. The interpreter lock is released
while the library reads, decompresses and writes, so threads read in
parallel.
"""
from ._archive import Archive, BadEntry, Verification
from ._common import Entry, Hidden, LayeredEntry
from . import _statuses
from ._errors import Error
from ._statuses import *  # noqa: F401,F403  (one exception class per status of the library)
from ._native import ffi as _ffi
from ._native import lib as _lib
from ._records import RECORDS as _RECORDS
from ._records import Emote
from ._repository import Repository
from ._writing import UpdateResult, Updater, Writer

if _lib.mv_version_number() != _lib.MV_VERSION_NUMBER:
    raise ImportError(f"marrowvale was built for libmarrowvale_c {_lib.MV_VERSION_NUMBER} "
                      f"but loaded {_lib.mv_version_number()}")

__version__: str = _ffi.string(_lib.mv_version()).decode("ascii")
"""The version of the library, "MAJOR.MINOR.PATCH"."""

#: The record names that decode() takes.
RECORDS = tuple(_RECORDS)


def file_type(file_id: int) -> int:
    """The DAT file type code of a file id, from the id's structure alone (the
    type id a writer stores when none is given); 0 when no rule matches."""
    from ._common import file_id as _checked
    return _lib.mv_file_type(_checked(file_id))


__all__ = [
    "Archive", "BadEntry", "Emote", "Entry", "Error", "Hidden", "LayeredEntry", "RECORDS",
    "Repository", "UpdateResult", "Updater", "Verification", "Writer", "__version__", "file_type",
]
__all__ += _statuses.__all__

# Public names show as marrowvale.X in tracebacks and reprs.
for _name in __all__:
    if isinstance(globals()[_name], type):
        globals()[_name].__module__ = __name__
del _name
