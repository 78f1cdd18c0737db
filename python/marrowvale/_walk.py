"""Walks over entries through an mv_iter, for archives and merged views alike."""
from __future__ import annotations

from typing import Iterator, Optional, Union

from ._common import Entry, Hidden, LayeredEntry, flag_fields
from ._errors import raise_for
from ._native import ffi, lib


def walk(open_iter, namespace: Optional[bytes], layered: bool
         ) -> Iterator[Union[Entry, LayeredEntry]]:
    """Yields the entries of the walk ``open_iter(from_ns, from_ns_len, out, err)``
    opens, from the start or from ``namespace`` up to its end."""
    error = ffi.new("mv_error**")
    out = ffi.new("mv_iter**")
    start = ffi.NULL if namespace is None else namespace
    raise_for(open_iter(start, 0 if namespace is None else len(namespace), out, error), error)
    it = ffi.gc(out[0], lib.mv_iter_free)
    done = ffi.new("int*")
    ns = ffi.new("char**")
    ns_len = ffi.new("size_t*")
    fid = ffi.new("uint32_t*")
    type_id = ffi.new("uint32_t*")
    size = ffi.new("uint64_t*")
    stored = ffi.new("uint64_t*")
    flags = ffi.new("uint32_t*")
    winner = ffi.new("size_t*")
    hidden_count = ffi.new("size_t*")
    layer = ffi.new("size_t*")
    labels = {}  # the label bytes seen, decoded once
    while True:
        raise_for(lib.mv_iter_next(it, done, error), error)
        if done[0]:
            return
        raise_for(lib.mv_iter_entry(it, ns, ns_len, fid, type_id, size, stored, flags, error),
                  error)
        raw = ffi.unpack(ns[0], ns_len[0])
        if namespace is not None and raw != namespace:
            return
        name = labels.get(raw)
        if name is None:
            name = labels[raw] = raw.decode("utf-8", "replace")
        fields = (name, fid[0], type_id[0], size[0], stored[0], *flag_fields(flags[0]))
        if not layered:
            yield Entry(*fields)
            continue
        raise_for(lib.mv_iter_layers(it, winner, hidden_count, error), error)
        hides = []
        for k in range(hidden_count[0]):
            raise_for(lib.mv_iter_hidden(it, k, layer, type_id, size, stored, flags, error), error)
            hides.append(Hidden(layer[0], type_id[0], size[0], stored[0], *flag_fields(flags[0])))
        yield LayeredEntry(*fields, winner[0], tuple(hides))


