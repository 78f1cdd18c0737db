"""The exceptions of the package: one class per status of the library (see
_statuses.py), and turning a failed call into one."""
from __future__ import annotations

from typing import Dict, Optional, Type

# _rebuild stays importable from here: exceptions pickled by earlier releases name it so.
from ._error_base import Error, _rebuild, _set_os_code  # noqa: F401
from ._native import ffi, lib
from ._statuses import *  # noqa: F401,F403  (re-exported for the package's modules)
from ._statuses import CLASSES, InternalError

_CAUSE = "\n  caused by: "

_BY_STATUS: Dict[int, Type[Error]] = {getattr(lib, cls.status): cls for cls in CLASSES}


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
