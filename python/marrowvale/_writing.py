"""Writer and Updater: new archives, and changes to an archive in place."""
from __future__ import annotations

import contextlib
import threading
import weakref
from typing import Any, NamedTuple, Optional, TypeVar

from . import _common as c
from ._common import BytesLike, PathLike
from ._errors import InvalidArgumentError, raise_for
from ._native import ffi, lib

_Self = TypeVar("_Self", bound="_Pending")


def _payload(data: object):
    if not isinstance(data, str):
        try:
            return ffi.from_buffer(data)
        except TypeError:
            pass
    raise TypeError(f"a payload is bytes-like, not {type(data).__name__}")


def _type_id(type_id: Optional[int], file_id: int) -> int:
    if type_id is None:
        return lib.mv_file_type(file_id)
    if isinstance(type_id, bool) or type(type_id) is not int:
        raise TypeError(f"a type id is an int, not {type(type_id).__name__}")
    if not 0 <= type_id <= c.MAX_ID:
        raise InvalidArgumentError(f"type id {type_id} is out of range (0 to 0xFFFFFFFF)")
    return type_id


def _entry(namespace: str, file_id: int, type_id: Optional[int], data: object) -> Any:
    """The label, file id, type id and payload of an add(), each checked."""
    ns = c.label(namespace)
    fid = c.file_id(file_id)
    return ns, fid, _type_id(type_id, fid), _payload(data)


class _Pending:
    """What Writer and Updater share: one thread at a time (others wait; a
    call made from inside a call on the same thread, by a signal handler for
    example, is refused), a result made at the end of the ``with`` block, and
    nothing made when the block ends in an exception, on discard(), or when
    the interpreter exits with it still open."""

    _what = "handle"
    _ended = "ended"

    def __init__(self) -> None:
        self._handle: Any = None
        self._release: Any = None
        self._lock = threading.Lock()
        self._owner: Optional[int] = None

    def _open(self, path: PathLike, options: "c.Options", sign: Optional[PathLike], kind: str,
              create: Any, free: Any) -> None:
        """Makes the handle of C type ``kind`` with create(path, path length,
        options, out, error), signing with the secret key in the file ``sign``."""
        raw = c.encoded_path(path)
        options.sign_with(sign)
        out = ffi.new(f"{kind}**")
        error = ffi.new("mv_error**")
        raise_for(create(raw, len(raw), options.handle, out, error), error)
        self._adopt(out[0], free)
        self.path = path

    def _adopt(self, handle: Any, free: Any) -> None:
        # Freed as soon as the result is made or dropped, not when the last
        # reference goes (a traceback can hold one for long), and at exit.
        self._handle = ffi.gc(handle, free)
        self._release = weakref.finalize(self, ffi.release, self._handle)

    def _enter(self) -> None:
        if self._owner == threading.get_ident():
            raise RuntimeError(f"reentrant call into the {self._what}")
        self._lock.acquire()
        self._owner = threading.get_ident()

    def _leave(self) -> None:
        self._owner = None
        self._lock.release()

    def _live(self) -> Any:
        if self._handle is None:
            raise ValueError(f"the {self._what} is closed: {self._ended}")
        return self._handle

    @contextlib.contextmanager
    def _using(self) -> Any:
        """The live handle, held by this thread alone."""
        self._enter()
        try:
            yield self._live()
        finally:
            self._leave()

    def _end(self, end: Any, *outputs: Any) -> None:
        """Calls end(handle, *outputs, error), the call that makes the result,
        then drops the handle whatever it returned."""
        with self._using() as handle:
            error = ffi.new("mv_error**")
            status = end(handle, *outputs, error)
            self._drop()
            raise_for(status, error)

    def _drop(self) -> None:
        """Ends the handle; called holding the lock."""
        self._handle = None
        if self._release is not None:
            self._release()

    def _finish(self) -> Any:
        raise NotImplementedError

    def discard(self) -> None:
        """Drops what was added: nothing of it reaches the target file."""
        self._enter()
        try:
            self._drop()
        finally:
            self._leave()

    @property
    def closed(self) -> bool:
        """True once the result was made or discarded."""
        return self._handle is None

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, exc_type: Any, *exc_info: Any) -> None:
        if exc_type is not None:
            self.discard()
        elif self._handle is not None:
            self._finish()


class Writer(_Pending):
    """Writes a new archive at ``path``, one payload at a time as they are
    added (only the index is kept in memory).

    The archive is built in a temporary file beside ``path`` and put in place
    when the ``with`` block ends (or on close()); an exception inside the
    block, or discard(), leaves no archive and no temporary file. The
    settings are the library's write options: ``compress`` tries zstd on each
    payload (add() may say otherwise for one), at ``level`` (1 to 19, 3 when
    None); ``checksum`` stores a checksum
    with each payload; ``hints`` writes lookup hints after the index, so that a
    lookup reads one small window of it (for archives read over a network);
    ``sign`` signs the archive with the secret key in that file (``mva keygen``
    writes one); ``jobs`` threads compress (0: one per processor). ``force``
    replaces a file already at ``path``. One thread at a time may add, others
    wait.
    """

    _what = "writer"
    _ended = "its archive was written or discarded"

    def __init__(self, path: PathLike, *, jobs: int = 0, checksum: bool = False,
                 force: bool = False, sign: Optional[PathLike] = None, hints: bool = False,
                 compress: bool = True, level: Optional[int] = None) -> None:
        super().__init__()
        self._compress = bool(compress)
        self._default_compress = self._compress
        options = c.Options(JOBS=c.number("jobs", jobs), CHECKSUM=bool(checksum),
                            OVERWRITE=bool(force), HINTS=bool(hints), COMPRESS=self._compress,
                            LEVEL=c.number("level", level))
        self._open(path, options, sign, "mv_stream_writer", lib.mv_stream_writer_create,
                   lib.mv_stream_writer_free)

    def add(self, namespace: str, file_id: int, data: BytesLike, *,
            type_id: Optional[int] = None, compress: Optional[bool] = None,
            pruned: bool = False) -> None:
        """Compresses (with ``compress``, by default the writer's, when that
        makes it smaller) and writes one payload under (namespace, file_id).
        ``type_id`` defaults to the DAT file type of the file id.
        DuplicateNamespacedIdError for a key added before."""
        if compress is None:
            compress = self._default_compress
        ns, fid, tid, payload = _entry(namespace, file_id, type_id, data)
        error = ffi.new("mv_error**")
        with self._using() as handle:
            if bool(compress) != self._compress:
                raise_for(lib.mv_stream_writer_set_u64(handle, lib.MV_OPT_COMPRESS, int(bool(compress)),
                                                       error), error)
                self._compress = bool(compress)
            raise_for(lib.mv_stream_writer_add(handle, ns, len(ns), fid, tid, payload, len(payload),
                                               int(bool(pruned)), error), error)

    def close(self) -> None:
        """Writes the index and header and puts the archive in place. The writer
        is closed afterwards, whatever happens; a second close() does nothing."""
        if self._handle is not None:
            self._end(lib.mv_stream_writer_finish)

    _finish = close


class UpdateResult(NamedTuple):
    """What a commit changed: entries added, replaced and removed, and the
    entries the archive holds afterwards."""

    added: int
    replaced: int
    removed: int
    entries: int


class Updater(_Pending):
    """Changes an archive in place without rewriting its payloads. New bytes
    are appended and only the commit rewrites the header, so a crash leaves the
    old or the new archive, and readers already open keep the old content.

    Holds an exclusive lock on the file while open (PathError when another
    update holds it). Committed when the ``with`` block ends (or on commit());
    an exception inside the block, or discard(), drops the changes.
    ``compress``, ``level`` and ``checksum`` apply to the payloads added (by default new
    payloads carry a checksum when every entry already has one); ``hints``
    gives the new index lookup hints (an archive that has them keeps them).

    ``sign`` signs the archive with the secret key in that file; without it
    the archive is left unsigned. An archive signed already is signed again
    only when its signature verifies under that key and every entry matches
    its signed hash: otherwise the updater does not open (CorruptionError, or
    an error naming the other key that signed it) and the file stays as it
    was.
    """

    _what = "updater"
    _ended = "its changes were committed or discarded"

    def __init__(self, path: PathLike, *, compress: bool = True,
                 checksum: Optional[bool] = None, mapped: bool = False,
                 verify_checksums: bool = False, sign: Optional[PathLike] = None,
                 hints: bool = False, level: Optional[int] = None) -> None:
        super().__init__()
        options = c.Options(COMPRESS=int(bool(compress)), LEVEL=c.number("level", level),
                            CHECKSUM=None if checksum is None else int(bool(checksum)),
                            HINTS=bool(hints) or None,
                            MEMORY_MAPPED=bool(mapped) or None,
                            VERIFY_CHECKSUMS=bool(verify_checksums) or None)
        self._open(path, options, sign, "mv_updater", lib.mv_updater_open, lib.mv_updater_free)

    def add(self, namespace: str, file_id: int, data: BytesLike, *,
            type_id: Optional[int] = None, pruned: bool = False) -> None:
        """Adds a payload, or replaces the entry under the same key."""
        ns, fid, tid, payload = _entry(namespace, file_id, type_id, data)
        error = ffi.new("mv_error**")
        with self._using() as handle:
            raise_for(lib.mv_updater_add(handle, ns, len(ns), fid, tid, payload, len(payload),
                                         int(bool(pruned)), error), error)

    def remove(self, namespace: str, file_id: int) -> bool:
        """Removes the entry of a key; True when there was one."""
        ns = c.label(namespace)
        fid = c.file_id(file_id)
        removed = ffi.new("int*")
        error = ffi.new("mv_error**")
        with self._using() as handle:
            raise_for(lib.mv_updater_remove(handle, ns, len(ns), fid, removed, error), error)
        return bool(removed[0])

    def commit(self) -> UpdateResult:
        """Makes the changes the archive's content and releases the lock. The
        updater is closed afterwards, whatever happens."""
        counts = [ffi.new("uint32_t*") for _ in range(4)]
        self._end(lib.mv_updater_commit, *counts)
        return UpdateResult(*(n[0] for n in counts))

    _finish = commit
