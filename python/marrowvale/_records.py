"""The records the library decodes, by the names `mva decode` gives them."""
from __future__ import annotations

import json
from typing import Any, NamedTuple, Optional

from ._errors import InvalidArgumentError, raise_for
from ._native import ffi, lib
from ._record_names import RECORDS


class Emote(NamedTuple):
    """A resolved emote token: the pose it names and the pose's texts for the
    performer and for others (None when the pose has none)."""

    pose: str
    my_emote: Optional[str]
    other_emote: Optional[str]


def decode(decode_json, handle, record: str) -> Any:
    """The JSON document of a record, as plain dicts and lists."""
    number = RECORDS.get(record) if isinstance(record, str) else None
    if number is None:
        raise InvalidArgumentError(
            f"unknown record {record!r}: one of {', '.join(sorted(RECORDS))}")
    out = ffi.new("char**")
    length = ffi.new("size_t*")
    error = ffi.new("mv_error**")
    raise_for(decode_json(handle, number, out, length, error), error)
    document = ffi.gc(out[0], lib.mv_free)
    return json.loads(ffi.unpack(document, length[0]))
