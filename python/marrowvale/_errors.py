"""The exceptions of the package: one class per status of the library."""
from __future__ import annotations

import os
from typing import Dict, List, Optional, Sequence, Type

from ._native import ffi, lib

_CAUSE = "\n  caused by: "


class Error(Exception):
    """Base of every failure the library reports.

    ``str(exc)`` is the library's message exactly; ``exc.causes`` holds the
    messages of the failures behind it, outermost first, and ``exc.status``
    the C interface's status name (``"MV_E_NOT_FOUND"``).
    """

    status: str = "MV_E_OTHER"

    def __init__(self, message: str, causes: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.message = message
        self.causes: List[str] = list(causes)

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):  # type: ignore[override]
        # Pickled across processes (multiprocessing, concurrent.futures) with
        # the causes and the error number.
        return (_rebuild, (type(self), self.message, self.causes, getattr(self, "errno", None)))


def _rebuild(cls: "Type[Error]", message: str, causes: List[str], os_code: Optional[int]) -> "Error":
    exc = cls(message, causes)
    if isinstance(exc, OSError):
        _set_os_code(exc, os_code or 0)
    return exc


def _set_os_code(exc: OSError, os_code: int) -> None:
    exc.errno = os_code or None
    exc.strerror = os.strerror(os_code) if os_code else None


class IoError(Error, OSError):
    """Reading or writing failed; ``errno`` is the system's error number, or None."""

    status = "MV_E_IO"


class BinReadError(Error):
    """Bytes did not decode as the record they were read as."""

    status = "MV_E_BIN_READ"


class NotFoundError(Error, KeyError):
    """No entry under the key, or no such emote token (also a KeyError)."""

    status = "MV_E_NOT_FOUND"


class DuplicateIdError(Error):
    """A file id given twice."""

    status = "MV_E_DUPLICATE_ID"


class DuplicateNamespacedIdError(Error):
    """A key added twice to a writer."""

    status = "MV_E_DUPLICATE_NAMESPACED_ID"


class InvalidMagicError(Error):
    """The bytes are not an MVA archive."""

    status = "MV_E_INVALID_MAGIC"


class UnsupportedVersionError(Error):
    """An MVA version this library does not read."""

    status = "MV_E_UNSUPPORTED_VERSION"


class InvalidNamespaceError(Error, ValueError):
    """A namespace label that is not 1 to 32 bytes of UTF-8 without NUL (also a ValueError)."""

    status = "MV_E_INVALID_NAMESPACE"


class CorruptionError(Error):
    """The archive contradicts itself, or a checksum does not match."""

    status = "MV_E_CORRUPTION"


class DecompressionFailedError(Error):
    """A stored payload did not decompress."""

    status = "MV_E_DECOMPRESSION_FAILED"


class PathError(Error, OSError):
    """A file could not be opened; ``errno`` is the system's error number, or None."""

    status = "MV_E_PATH"


class OtherError(Error):
    """Any other failure of the data library."""

    status = "MV_E_OTHER"


class LimitExceededError(Error):
    """A size over the read limits or over what the format allows."""

    status = "MV_E_LIMIT_EXCEEDED"


class OutOfMemoryError(Error, MemoryError):
    """An allocation failed (also a MemoryError)."""

    status = "MV_E_OUT_OF_MEMORY"


class InvalidArgumentError(Error, ValueError):
    """An argument the library cannot accept (also a ValueError)."""

    status = "MV_E_INVALID_ARGUMENT"


class ContentError(Error):
    """A record is missing or does not decode."""

    status = "MV_E_CONTENT"


class BufferTooSmallError(Error):
    """A result did not fit the buffer given for it."""

    status = "MV_E_BUFFER_TOO_SMALL"


class UnsupportedError(Error):
    """Not built into this library (opening URLs)."""

    status = "MV_E_UNSUPPORTED"


class InternalError(Error):
    """A fault of the library itself."""

    status = "MV_E_INTERNAL"


_BY_STATUS: Dict[int, Type[Error]] = {}
for _cls in (IoError, BinReadError, NotFoundError, DuplicateIdError, DuplicateNamespacedIdError,
             InvalidMagicError, UnsupportedVersionError, InvalidNamespaceError, CorruptionError,
             DecompressionFailedError, PathError, OtherError, LimitExceededError,
             OutOfMemoryError, InvalidArgumentError, ContentError, BufferTooSmallError,
             UnsupportedError, InternalError):
    _BY_STATUS[getattr(lib, _cls.status)] = _cls


def text(pointer, length: int) -> str:
    """A string the library handed out: UTF-8 of a known length."""
    return ffi.unpack(pointer, length).decode("utf-8", "replace")


def exception_for(status: int, error) -> Error:
    """The exception for a failed call's status and error object, which stays
    its owner's to free: a struct that a finally block or ffi.gc clears keeps
    it, so an interrupt while the exception is built cannot leak it."""
    cls = _BY_STATUS.get(status, InternalError)
    if error == ffi.NULL:
        # Not even the error object could be allocated: the status is all there is.
        exc = cls(ffi.string(lib.mv_status_name(status)).decode("ascii"))
        os_code = 0
    else:
        length = ffi.new("size_t*")
        message = text(lib.mv_error_message(error, length), length[0])
        long_form = text(lib.mv_error_long_form(error, length), length[0])
        os_code = lib.mv_error_os_code(error)
        exc = cls(message, long_form[len(message):].split(_CAUSE)[1:])
    if isinstance(exc, OSError):
        _set_os_code(exc, os_code)
    return exc


def error_from(status: int, error) -> Error:
    """The exception for a failed call's status and error object, which it frees."""
    try:
        return exception_for(status, error)
    finally:
        lib.mv_error_free(error)


def raise_for(status: int, error_out) -> None:
    """Raises the exception of a failed call; ``error_out`` is its ``mv_error**``."""
    if status:
        raise error_from(status, error_out[0])


def closed(what: str) -> ValueError:
    """The error of a handle used after its close."""
    return ValueError(f"I/O operation on a closed {what}")


def first_failure(statuses, errors, count: int) -> Optional[Error]:
    """The exception of the first failed read of a batch. Every error object
    stays in ``errors`` for the batch's owner to free."""
    for i in range(count):
        if statuses[i]:
            return exception_for(statuses[i], errors[i])
    return None
