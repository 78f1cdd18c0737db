"""Batch reads, shared by Archive.read_many and Repository.read_many."""
from __future__ import annotations

from itertools import accumulate
from typing import Iterable, List

from . import _common as c
from ._common import Key
from ._errors import error_from, first_failure
from ._native import ffi, lib

# Keys read per library call. The library's buffers of a slice live until
# Python has copied them into bytes: a short slice keeps them few and still in
# the processor's cache when copied, whatever the batch, where a whole batch at
# once held every payload twice (and packed it a third time) and cost more
# than a loop of single reads. The interpreter lock is released once a slice;
# a call costs little beside 16 reads.
SLICE = 16

_unpack = ffi.unpack


def _split_keys(keys: Iterable[Key]):
    """(label bytes by name, names, file ids) of a batch: checked at C speed
    when every key is a sound (str, int) pair, else one key at a time, which
    raises the first bad key's own error or converts ids such as IntEnum."""
    keys = keys if isinstance(keys, (list, tuple)) else list(keys)
    if not keys:
        return {}, (), ()
    try:
        if set(map(type, keys)) - {tuple, list} or set(map(len, keys)) != {2}:
            raise TypeError
        names, ids = zip(*keys)
        if set(map(type, ids)) != {int} or min(ids) < 0 or max(ids) > c.MAX_ID:
            raise TypeError
        return {name: c.label(name) for name in set(names)}, names, ids
    except (TypeError, ValueError):
        pass  # checked one at a time below, outside this handler
    checked = [c.key(item) for item in keys]
    names = tuple(item[0] for item in keys)
    return ({name: raw for name, (raw, _) in zip(names, checked)}, names,
            tuple(fid for _, fid in checked))


def read_many(read, handle, keys: Iterable[Key]) -> List[bytes]:
    """The payloads of `keys` through mvpy_archive_read_many or
    mvpy_repo_read_many, a slice at a time; every key is read, then the first
    failure is raised."""
    labels, names, ids = _split_keys(keys)
    count = len(ids)
    if count == 0:
        return []
    # Each distinct label once; every key names its label by position.
    order = list(labels)
    position = {name: i for i, name in enumerate(order)}
    lens = [len(labels[n]) for n in order]
    joined = ffi.new("char[]", b"".join(labels[n] for n in order))
    starts = ffi.new("size_t[]", list(accumulate(lens, initial=0))[:-1])
    label_lens = ffi.new("size_t[]", lens)
    label_of = ffi.new("uint32_t[]", list(map(position.__getitem__, names)))
    file_ids = ffi.new("uint32_t[]", ids)
    batch = ffi.gc(ffi.new("mvpy_batch*"), lib.mvpy_batch_clear)
    payloads: List[bytes] = []
    failure = None
    for first in range(0, count, SLICE):
        n = min(SLICE, count - first)
        status = read(handle, n, len(order), joined, starts, label_lens, label_of + first,
                      file_ids + first, batch)
        if status:
            if batch.statuses == ffi.NULL:
                raise error_from(status, ffi.NULL)
            if failure is None:
                failure = first_failure(batch.statuses, batch.errors, n) or error_from(status,
                                                                                       ffi.NULL)
        elif failure is None:
            payloads += map(_unpack, _unpack(batch.outs, n), _unpack(batch.lens, n))
    if failure is not None:
        raise failure
    return payloads
