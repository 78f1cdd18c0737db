"""The base of the package's exceptions; _statuses.py derives one class per
status of the library from it."""
from __future__ import annotations

import os
from typing import List, Optional, Sequence, Type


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
