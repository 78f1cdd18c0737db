"""Archive: one MVA archive open for reading."""
from __future__ import annotations

from typing import Any, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Union

from . import _common as c
from ._common import Entry, Key, PathLike, flag_fields, scratch, take_buffer, text
from ._errors import NotFoundError, closed, error_from, first_failure, raise_for
from ._native import ffi, lib
from ._records import decode
from ._walk import walk

BytesLike = Union[bytes, bytearray, memoryview]


class BadEntry(NamedTuple):
    """An unsound entry that Archive.verify() found: its namespace, position in
    the index, file id (0 when its index record could not be read) and what is
    wrong with it."""

    namespace: str
    index: int
    file_id: int
    message: str


@ffi.def_extern()
def _marrowvale_on_bad(user, ns, ns_len, index, file_id, message, message_len):
    ffi.from_handle(user).append(
        BadEntry(text(ns, ns_len), index, file_id, text(message, message_len)))


class Archive(c.ReadHandle):
    """An MVA archive opened for reading from a path, an http(s):// URL, or
    bytes (which are copied).

    ``mapped=True`` reads a file through a memory map; ``verify_checksums``
    checks each payload's stored checksum; the limits bound what a hostile
    archive can make the reader allocate. ``trust`` lists the publishers'
    public keys (32 bytes, or the path of a KEY.pub file): the archive must
    then be signed by one of them, and every payload read matches its signed
    hash or raises CorruptionError. Any number of threads may read at
    once; the interpreter lock is released during I/O and decompression.
    Use it as a context manager, or call close().
    """

    _what = "archive"

    def __init__(self, source: Union[PathLike, BytesLike], *, mapped: bool = False,
                 verify_checksums: bool = False, max_payload_size: Optional[int] = None,
                 max_namespaces: Optional[int] = None,
                 trust: Optional[Sequence[Union[bytes, PathLike]]] = None) -> None:
        self._handle = None
        self.name = "<unopened>"
        options = c.reader_options(mapped, verify_checksums, max_payload_size, max_namespaces,
                                   trust)
        out = ffi.new("mv_archive**")
        error = ffi.new("mv_error**")
        if isinstance(source, (bytes, bytearray, memoryview)):
            with ffi.from_buffer(source) as data:
                status = lib.mv_archive_open_memory(data, len(data), options.handle, out, error)
            self.name = "<memory>"
        elif c.is_url(source):
            url = source.encode("utf-8", "surrogateescape")  # type: ignore[union-attr]
            status = lib.mv_archive_open_url(url, len(url), options.handle, out, error)
            self.name = str(source)
        else:
            path = c.encoded_path(source, "source")
            status = lib.mv_archive_open(path, len(path), options.handle, out, error)
            self.name = str(c.os.fsdecode(path))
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
        handle = self._handle
        if handle is None:
            raise closed("archive")
        ns = c.label(namespace)
        if type(file_id) is not int or not 0 <= file_id <= 0xFFFFFFFF:
            file_id = c.file_id(file_id)
        s = scratch
        status = lib.mv_archive_read_alloc(handle, ns, len(ns), file_id, s.out, s.length, s.error)
        if status:
            raise error_from(status, s.error[0])
        return take_buffer(s.out[0], s.length[0])

    def read_many(self, keys: Iterable[Key]) -> List[bytes]:
        """The payloads of many keys in one call, in the order given. The first
        failed read is raised once every key has been read."""
        return read_many(self._open(), keys)

    def __contains__(self, item: object) -> bool:
        handle = self._open()
        ns, fid = c.key(item)
        found = ffi.new("int*")
        error = ffi.new("mv_error**")
        raise_for(lib.mv_archive_contains(handle, ns, len(ns), fid, found, error), error)
        return bool(found[0])

    def entry(self, namespace: str, file_id: int) -> Optional[Entry]:
        """The index record of a key without reading its payload, or None."""
        handle = self._open()
        ns = c.label(namespace)
        fid = c.file_id(file_id)
        type_id = ffi.new("uint32_t*")
        size = ffi.new("uint64_t*")
        stored = ffi.new("uint64_t*")
        flags = ffi.new("uint32_t*")
        error = ffi.new("mv_error**")
        status = lib.mv_archive_stat(handle, ns, len(ns), fid, type_id, size, stored, flags, error)
        if status == lib.MV_E_NOT_FOUND:
            lib.mv_error_free(error[0])
            return None
        raise_for(status, error)
        return Entry(namespace, fid, type_id[0], size[0], stored[0], *flag_fields(flags[0]))

    def entries(self, namespace: Optional[str] = None) -> Iterator[Entry]:
        """The entries in index order, all or those of one namespace. The walk
        reads the index a chunk at a time and outlives close()."""
        handle = self._open()
        ns = None if namespace is None else c.label(namespace)
        return walk(lambda *a: lib.mv_archive_iter_open(handle, a[0], a[1], 0, a[2], a[3]), ns,
                    layered=False)

    def __iter__(self) -> Iterator[Entry]:
        return self.entries()

    def verify(self) -> List[BadEntry]:
        """Reads every index record and payload back; the unsound entries with
        what is wrong with each, [] when the archive is sound."""
        handle = self._open()
        bad: List[BadEntry] = []
        keep = ffi.new_handle(bad)
        error = ffi.new("mv_error**")
        raise_for(lib.mv_archive_verify(handle, lib._marrowvale_on_bad, keep, ffi.NULL, ffi.NULL,
                                        error), error)
        return bad

    def decode(self, record: str) -> Any:
        """A known record of this archive ("chargen", "spells", "chatpose" or
        "kinematics") as the document `mva decode --json` prints."""
        return decode(lib.mv_archive_decode_json, self._open(), record)


def read_many(handle, keys: Iterable[Key]) -> List[bytes]:
    """The body of Archive.read_many: the keys checked and turned into arrays
    at C speed where they are sound, and checked one by one for the message
    where they are not."""
    keys = keys if isinstance(keys, (list, tuple)) else list(keys)
    count = len(keys)
    if count == 0:
        return []
    try:
        names, ids = zip(*keys)
        labels = {name: c.label(name) for name in set(names)}
        if set(map(type, ids)) != {int}:
            raise TypeError("a file id is an int")
        id_array = ffi.new("uint32_t[]", ids)
    except (TypeError, ValueError, OverflowError):
        for item in keys:
            c.key(item)
        raise
    pointers = {name: ffi.new("char[]", raw) for name, raw in labels.items()}
    ns_array = ffi.new("char*[]", [pointers[n] for n in names])
    ns_lens = ffi.new("size_t[]", [len(labels[n]) for n in names])
    outs = ffi.new("void*[]", count)
    lens = ffi.new("size_t[]", count)
    statuses = ffi.new("mv_status[]", count)
    errors = ffi.new("mv_error*[]", count)
    offsets = ffi.new("size_t[]", count + 1)
    packed = ffi.new("char**")
    error = ffi.new("mv_error**")
    status = lib.mvpy_read_many_packed(handle, count, ns_array, ns_lens, id_array, outs, lens,
                                       statuses, errors, packed, offsets, error)
    if status:
        for p in ffi.unpack(outs, count):
            lib.mv_free(p)
        failure = first_failure(statuses, errors, count)
        if failure is not None:
            lib.mv_error_free(error[0])
            raise failure
        raise error_from(status, error[0])
    try:
        ends = ffi.unpack(offsets, count + 1)
        blob = ffi.buffer(packed[0], ends[-1])
        return [blob[start:end] for start, end in zip(ends, ends[1:])]
    finally:
        lib.mvpy_free_packed(packed[0])
