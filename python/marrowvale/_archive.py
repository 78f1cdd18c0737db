"""Archive: one MVA archive open for reading."""
from __future__ import annotations

import os
import threading
from typing import Any, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Union

from . import _common as c
from ._common import BytesLike, Entry, Key, PathLike, text
from ._batch import read_many
from ._errors import raise_for
from ._native import ffi, lib
from ._records import decode
from ._walk import walk


class BadEntry(NamedTuple):
    """An unsound entry that Archive.verify() found: its namespace, position in
    the index, file id (0 when its index record could not be read) and what is
    wrong with it."""

    namespace: str
    index: int
    file_id: int
    message: str

    def __repr__(self) -> str:
        return c.id_repr(self)


class Verification(List[BadEntry]):
    """What Archive.verify() found: the unsound entries (a list, empty when
    the archive is sound) and what was checked. ``entries`` records had their
    structure checked and their payloads (``payload_bytes`` in all) read whole
    and decompressed; ``checksummed`` of them had a checksum checked and
    ``hashed`` were checked against the entry hashes of a signed archive;
    ``signature`` is "unsigned", "unchecked" (no trusted key names its signer),
    "invalid" or "trusted"."""

    entries: int = 0
    payload_bytes: int = 0
    checksummed: int = 0
    hashed: int = 0
    signature: str = "unsigned"

    @property
    def checks(self) -> List[str]:
        """The checks that ran, as mva verify names them."""
        made = ["structure", "decompression"]
        if self.checksummed:
            made.append("checksums")
        if self.hashed:
            made.append("entry hashes")
        if self.signature in ("invalid", "trusted"):
            made.append("signature")
        return made


_SIGNATURE_STATES = {lib.MV_SIGNATURE_NONE: "unsigned", lib.MV_SIGNATURE_UNCHECKED: "unchecked",
                     lib.MV_SIGNATURE_INVALID: "invalid", lib.MV_SIGNATURE_TRUSTED: "trusted"}


class _Findings:
    """What verify()'s callback collects, and the exception it met, if any: an
    exception cannot cross the library, so it is raised once verify returns."""

    def __init__(self) -> None:
        self.bad: List[BadEntry] = []
        self.exception: Optional[BaseException] = None


# The findings of the verify() running on each thread, for the error handler,
# which is told the exception but not the callback's arguments.
_verifying = threading.local()


def _callback_failed(exc_type: Any, exc_value: BaseException, traceback: Any) -> None:
    # Ctrl-C, no memory: kept for the caller, who gets it when verify returns.
    findings = getattr(_verifying, "findings", None)
    if findings is not None and findings.exception is None:
        findings.exception = exc_value


@ffi.def_extern(onerror=_callback_failed)
def _marrowvale_on_bad(user, ns, ns_len, index, file_id, message, message_len):
    findings = ffi.from_handle(user)
    if findings.exception is None:
        findings.bad.append(BadEntry(text(ns, ns_len), index, file_id, text(message, message_len)))


class Archive(c.ReadHandle):
    """An MVA archive opened for reading from a path, an http(s):// URL, or
    bytes-like data (which is copied).

    ``mapped=True`` reads a file through a memory map: faster, but a file
    truncated by another program while it is open kills the process (SIGBUS).
    ``verify_checksums`` checks each payload's stored checksum; the limits
    bound what a hostile archive can make the reader allocate. ``trust`` lists
    the publishers' public keys (32 bytes, or the path of a KEY.pub file): the
    archive must then be signed by one of them, and every payload read matches
    its signed hash or raises CorruptionError. Any number of threads may read
    at once; the interpreter lock is released during I/O and decompression.
    Use it as a context manager, or call close().
    """

    _what = "archive"

    def __init__(self, source: Union[PathLike, BytesLike], *, mapped: bool = False,
                 verify_checksums: bool = False, max_payload_size: Optional[int] = None,
                 max_namespaces: Optional[int] = None,
                 trust: Optional[Sequence[Union[bytes, PathLike]]] = None) -> None:
        self.name = "<unopened>"
        options = c.reader_options(mapped, verify_checksums, max_payload_size, max_namespaces,
                                   trust)
        out = ffi.new("mv_archive**")
        error = ffi.new("mv_error**")
        if c.is_url(source):
            url = c.utf8(source, "URL")  # type: ignore[arg-type]
            status = lib.mv_archive_open_url(url, len(url), options.handle, out, error)
            self.name = str(source)
        elif isinstance(source, (str, os.PathLike)):
            path = c.encoded_path(source, "source")
            status = lib.mv_archive_open(path, len(path), options.handle, out, error)
            self.name = os.fsdecode(path)
        else:
            try:
                data = ffi.from_buffer(source)
            except TypeError:
                raise TypeError("an archive source is a path, a URL or bytes-like data, not "
                                f"{type(source).__name__}") from None
            with data:
                status = lib.mv_archive_open_memory(data, len(data), options.handle, out, error)
            self.name = "<memory>"
        raise_for(status, error)
        self._handle = ffi.gc(out[0], lib.mv_archive_free)

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<marrowvale.Archive {self.name!r} {state}>"

    @property
    def namespaces(self) -> List[str]:
        """The namespace labels, in archive order (byte order of the labels)."""
        handle = self._open()
        error = ffi.new("mv_error**")
        count = ffi.new("size_t*")
        raise_for(lib.mv_archive_namespace_count(handle, count, error), error)
        label = ffi.new("char**")
        length = ffi.new("size_t*")
        labels = []
        for i in range(count[0]):
            raise_for(lib.mv_archive_namespace(handle, i, label, length, ffi.NULL, ffi.NULL, error),
                      error)
            labels.append(text(label[0], length[0]))
        return labels

    def __len__(self) -> int:
        """The number of entries."""
        handle = self._open()
        count = ffi.new("uint32_t*")
        error = ffi.new("mv_error**")
        raise_for(lib.mv_archive_info(handle, ffi.NULL, count, ffi.NULL, ffi.NULL, ffi.NULL, error),
                  error)
        return count[0]

    def read(self, namespace: str, file_id: int) -> bytes:
        """The payload of a key, decompressed and checked. NotFoundError (a
        KeyError) when the archive does not hold it."""
        # The handle is a non-NULL pointer, so `or` calls _open() only to raise.
        return c.read_one(lib.mvpy_archive_read, self._handle or self._open(), namespace,
                          file_id)

    def read_many(self, keys: Iterable[Key]) -> List[bytes]:
        """The payloads of many keys in one call (the interpreter lock is
        released once for many of them), in the order given. The first failed
        read is raised once every key has been read."""
        return read_many(lib.mvpy_archive_read_many, self._open(), keys)

    def __contains__(self, item: object) -> bool:
        return c.contains(lib.mv_archive_contains, self._open(), item)

    def entry(self, namespace: str, file_id: int) -> Optional[Entry]:
        """The index record of a key without reading its payload, or None."""
        return c.stat(lib.mv_archive_stat, self._open(), namespace, file_id)

    def entries(self, namespace: Optional[str] = None) -> Iterator[Entry]:
        """The entries in index order, all or those of one namespace. The walk
        reads the index a chunk at a time and outlives close()."""
        handle = self._open()
        ns = None if namespace is None else c.label(namespace)
        return walk(lambda *a: lib.mv_archive_iter_open(handle, a[0], a[1], 0, a[2], a[3]), ns,
                    layered=False)

    def __iter__(self) -> Iterator[Entry]:
        return self.entries()

    def verify(self) -> Verification:
        """Reads every index record and payload back, checking every checksum
        and, in a signed archive, the entry hashes (and the signature against
        the keys given as trust=); the unsound entries with what is wrong with
        each, [] when the archive is sound, and what was checked (see
        Verification). Runs to its end: Ctrl-C is raised when it returns."""
        handle = self._open()
        findings = _Findings()
        keep = ffi.new_handle(findings)
        error = ffi.new("mv_error**")
        summary = ffi.new("mv_verify_summary*")
        outer, _verifying.findings = getattr(_verifying, "findings", None), findings
        try:
            status = lib.mv_archive_verify_summary(handle, lib._marrowvale_on_bad, keep, summary,
                                                   error)
        finally:
            _verifying.findings = outer
        if findings.exception is not None:
            lib.mv_error_free(error[0])
            raise findings.exception
        raise_for(status, error)
        found = Verification(findings.bad)
        found.entries = summary.entries
        found.payload_bytes = summary.payload_bytes
        found.checksummed = summary.checksummed
        found.hashed = summary.hashed
        found.signature = _SIGNATURE_STATES[summary.signature]
        return found

    def decode(self, record: str) -> Any:
        """A known record of this archive (a name of marrowvale.RECORDS, such as
        "spells") as the document `mva decode --json` prints."""
        return decode(lib.mv_archive_decode_json, self._open(), record)
