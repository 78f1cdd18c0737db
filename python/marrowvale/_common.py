"""What the archive, repository and writer classes share: argument checks,
options, the entry tuples and the read handle."""
from __future__ import annotations

import operator
import os
import stat
import sys
from typing import Any, Iterable, NamedTuple, Optional, Tuple, TypeVar, Union

from ._errors import (InvalidArgumentError, InvalidNamespaceError, closed, exception_for,
                      raise_for, text)
from ._native import ffi, lib

PathLike = Union[str, "os.PathLike[str]"]
BytesLike = Union[bytes, bytearray, memoryview]
Key = Tuple[str, int]

MAX_ID = 0xFFFFFFFF

# The fields that hold file and type ids, which reprs show as messages write them.
_ID_FIELDS = frozenset({"file_id", "type_id"})


def id_text(number: int) -> str:
    """A file or type id as messages and mva write it: "0x0E000002"."""
    return f"0x{number:08X}"


def id_repr(self: Any) -> str:
    """The repr of an entry tuple, its ids in hex: Entry(..., file_id=0x0E000002, ...)."""
    shown = (f"{name}={id_text(value) if name in _ID_FIELDS else repr(value)}"
             for name, value in zip(self._fields, self))
    return f"{type(self).__name__}({', '.join(shown)})"


class Entry(NamedTuple):
    """An index record: its key, type id, payload size, stored size and flags."""

    namespace: str
    file_id: int
    type_id: int
    size: int
    stored_size: int
    compressed: bool
    pruned: bool
    checksummed: bool

    def __repr__(self) -> str:
        return id_repr(self)


class Hidden(NamedTuple):
    """An entry of a lower layer that the winning one hides."""

    layer: int
    type_id: int
    size: int
    stored_size: int
    compressed: bool
    pruned: bool
    checksummed: bool

    def __repr__(self) -> str:
        return id_repr(self)


class LayeredEntry(NamedTuple):
    """An entry of a repository's merged view: the winning layer's record,
    the winning layer's index and the lower entries it hides."""

    namespace: str
    file_id: int
    type_id: int
    size: int
    stored_size: int
    compressed: bool
    pruned: bool
    checksummed: bool
    layer: int
    hides: Tuple[Hidden, ...]

    def __repr__(self) -> str:
        return id_repr(self)


def flag_fields(flags: int) -> Tuple[bool, bool, bool]:
    """(compressed, pruned, checksummed) of an entry's flag bits."""
    return (bool(flags & lib.MV_FLAG_COMPRESSED), bool(flags & lib.MV_FLAG_PRUNED),
            bool(flags & lib.MV_FLAG_CHECKSUM))


def utf8(value: str, what: str) -> bytes:
    """Text as the library takes it; InvalidArgumentError for lone surrogates."""
    try:
        return value.encode("utf-8")
    except UnicodeEncodeError:
        raise InvalidArgumentError(f"{what} {value!r} is not valid Unicode text") from None


def label(namespace: object) -> bytes:
    """A namespace label as the library takes it: UTF-8 bytes."""
    if type(namespace) is str:
        try:
            return namespace.encode("utf-8")
        except UnicodeEncodeError:
            raise InvalidNamespaceError(
                f"Invalid namespace: {namespace!r} is not valid Unicode text") from None
    raise TypeError(f"a namespace label is a str, not {type(namespace).__name__}")


def file_id(value: object) -> int:
    """A file id checked to be an int from 0 to 0xFFFFFFFF."""
    if type(value) is int and 0 <= value <= MAX_ID:
        return value
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"a file id is an int, not {type(value).__name__}")
    number = operator.index(value)  # type: ignore[arg-type]
    if not 0 <= number <= MAX_ID:
        raise InvalidArgumentError(f"file id {number} is out of range (0 to 0xFFFFFFFF)")
    return number


def key(item: object) -> Tuple[bytes, int]:
    """A (namespace, file id) key, checked."""
    if not isinstance(item, (tuple, list)) or len(item) != 2:
        raise TypeError(f"a key is a (namespace, file_id) pair, not {item!r:.60}")
    return label(item[0]), file_id(item[1])


def encoded_path(path: object, what: str = "path") -> bytes:
    """A file system path as bytes (the library checks that they are UTF-8)."""
    if isinstance(path, (bytes, bytearray, memoryview)):
        raise TypeError(f"a {what} is a str or os.PathLike, not {type(path).__name__}")
    try:
        return os.fsencode(path)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"a {what} is a str or os.PathLike, not {type(path).__name__}") from None


def is_url(source: object) -> bool:
    return isinstance(source, str) and source.startswith(("http://", "https://"))


def number(name: str, value: Optional[int]) -> Optional[int]:
    """A count or size the caller gave: an int, never a bool (True would read as 1)."""
    if isinstance(value, bool):
        raise TypeError(f"{name} is an int, not bool")
    return value


class Options:
    """An mv_options handle built from keyword settings; None leaves the default."""

    def __init__(self, **settings: Optional[int]) -> None:
        self.handle = ffi.NULL
        if all(v is None for v in settings.values()):
            return
        self._create()
        error = ffi.new("mv_error**")
        for name, value in settings.items():
            if value is None:
                continue
            if isinstance(value, bool):
                value = int(value)
            elif type(value) is not int:
                raise TypeError(f"{name.lower()} is an int, not {type(value).__name__}")
            if not 0 <= value < 1 << 64:
                raise InvalidArgumentError(f"{name.lower()} of {value} is out of range")
            raise_for(lib.mv_options_set_u64(self.handle, getattr(lib, "MV_OPT_" + name), value,
                                             error), error)

    def _create(self) -> None:
        out = ffi.new("mv_options**")
        error = ffi.new("mv_error**")
        raise_for(lib.mv_options_create(out, error), error)
        self.handle = ffi.gc(out[0], lib.mv_options_free)

    def sign_with(self, key: Optional[PathLike]) -> None:
        """Signs what is written with the secret key in the file ``key`` (as
        ``mva keygen`` writes it: 32 bytes, mode 0600); None signs nothing."""
        if key is None:
            return
        if self.handle == ffi.NULL:
            self._create()
        raw = encoded_path(key)
        error = ffi.new("mv_error**")
        raise_for(lib.mv_options_set_signing_key(self.handle, raw, len(raw), error), error)


def add_trusted_key(options: "Options", key: object) -> None:
    """Trusts a key: its 32 bytes, or the path of the KEY.pub file holding it,
    which the library reads (and refuses, naming it, when it is a secret key)."""
    error = ffi.new("mv_error**")
    if isinstance(key, (bytes, bytearray, memoryview)):
        raw = bytes(key)
        raise_for(lib.mv_options_add_trusted_key(options.handle, raw, len(raw), error), error)
    elif isinstance(key, (str, os.PathLike)):
        raw = encoded_path(key)
        raise_for(lib.mv_options_add_trusted_key_file(options.handle, raw, len(raw), error), error)
    else:
        raise TypeError(f"a trusted key is bytes or a path, not {type(key).__name__}")


def reader_options(mapped: bool, verify_checksums: bool, max_payload_size: Optional[int],
                   max_namespaces: Optional[int], trust: Optional[Iterable[object]] = None
                   ) -> Options:
    # A str would be taken letter by letter, each letter a path to read as a key.
    if isinstance(trust, (str, bytes, bytearray, memoryview, os.PathLike)):
        raise TypeError("trust= takes a list of keys: trust=[key], not trust=key")
    keys = None if trust is None else list(trust)
    options = Options(MEMORY_MAPPED=bool(mapped) or None,
                      VERIFY_CHECKSUMS=bool(verify_checksums) or None,
                      MAX_PAYLOAD_SIZE=number("max_payload_size", max_payload_size),
                      MAX_NAMESPACES=number("max_namespaces", max_namespaces),
                      REQUIRE_SIGNATURE=None if keys is None else 1)
    for key in keys or ():
        add_trusted_key(options, key)
    return options


def read_one(read, handle, namespace: str, number: object) -> bytes:
    """One payload through mvpy_archive_read or mvpy_repo_read. The hot path
    of the package: a (str, int) key is checked inline, and the result struct
    is the call's own, released in the finally block (cheaper than ffi.gc)."""
    if type(namespace) is str:
        try:
            ns = namespace.encode()
        except UnicodeEncodeError:
            ns = label(namespace)
    else:
        ns = label(namespace)
    if type(number) is not int or not 0 <= number <= MAX_ID:  # type: ignore[operator]
        number = file_id(number)
    result = _new(_READ) if _CLEARED_IN_FINALLY else ffi.gc(_new(_READ), _read_clear)
    try:
        status = read(handle, ns, len(ns), number, result)
        if status:
            raise exception_for(status, result.err)
        return _unpack(result.data, result.len)
    finally:
        _read_clear(result)


def contains(fn, handle, item: object) -> bool:
    """Whether mv_archive_contains or mv_repo_contains finds a key."""
    ns, fid = key(item)
    found = ffi.new("int*")
    error = ffi.new("mv_error**")
    raise_for(fn(handle, ns, len(ns), fid, found, error), error)
    return bool(found[0])


def stat(fn, handle, namespace: str, number: object) -> Optional[Entry]:
    """The entry mv_archive_stat or mv_repo_stat gives of a key, or None."""
    ns = label(namespace)
    fid = file_id(number)
    type_id = ffi.new("uint32_t*")
    size = ffi.new("uint64_t*")
    stored = ffi.new("uint64_t*")
    flags = ffi.new("uint32_t*")
    error = ffi.new("mv_error**")
    status = fn(handle, ns, len(ns), fid, type_id, size, stored, flags, error)
    if status == lib.MV_E_NOT_FOUND:
        lib.mv_error_free(error[0])
        return None
    raise_for(status, error)
    return Entry(namespace, fid, type_id[0], size[0], stored[0], *flag_fields(flags[0]))


_new = ffi.new
_READ = ffi.typeof("mvpy_read*")
# From 3.11 the interpreter raises a pending signal's exception only at calls
# and loop jumps, so Ctrl-C cannot land between the finally block's start and
# the clear; before, it can, and ffi.gc clears what the block did not (a
# second clear does nothing).
_CLEARED_IN_FINALLY = sys.version_info >= (3, 11)
_unpack = ffi.unpack
_read_clear = lib.mvpy_read_clear


_Self = TypeVar("_Self", bound="ReadHandle")


class ReadHandle:
    """What Archive and Repository share: a library handle that any number of
    threads use, released by close() once the last call that holds it returns
    (each call keeps its own reference while the interpreter lock is released;
    a traceback that holds a failed call's frame holds it too)."""

    _what = "handle"
    _handle: Any = None

    def _open(self) -> Any:
        handle = self._handle
        if handle is None:
            raise closed(self._what)
        return handle

    def close(self) -> None:
        """Releases the handle once no other thread is still reading it; idempotent."""
        self._handle = None

    @property
    def closed(self) -> bool:
        """True after close()."""
        return self._handle is None

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()
