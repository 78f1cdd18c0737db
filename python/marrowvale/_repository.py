"""Repository: archives stacked as layers, the first on top."""
from __future__ import annotations

import os
import threading
from typing import Any, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from . import _common as c
from ._batch import read_many
from ._common import Entry, Key, LayeredEntry, PathLike, text
from ._errors import raise_for
from ._native import ffi, lib
from ._records import Emote, decode
from ._walk import walk


def _source_bytes(source: object) -> bytes:
    if c.is_url(source):
        return c.utf8(source, "URL")  # type: ignore[arg-type]
    return c.encoded_path(source, "source")


class Repository(c.ReadHandle):
    """Archives mounted as layers. A directory mounts every ``.mva`` archive in
    it (more namespaces first, then by path; archives that cannot be read are
    skipped with a reason); a list of paths, directories and URLs mounts them
    in that order, the first on top. For each key the first layer holding it
    unpruned wins. ``trust`` lists the publishers' public keys, as Archive
    takes them: every layer must then be signed by one of them, or the mount
    fails naming it. Any number of threads may read at once.
    """

    _what = "repository"

    def __init__(self, source: Union[PathLike, Sequence[PathLike]], *, mapped: bool = False,
                 verify_checksums: bool = False, max_payload_size: Optional[int] = None,
                 max_namespaces: Optional[int] = None,
                 trust: Optional[Sequence[Union[bytes, PathLike]]] = None) -> None:
        self._handle = None
        self._emotes = None
        self._emotes_lock = threading.Lock()
        options = c.reader_options(mapped, verify_checksums, max_payload_size, max_namespaces,
                                   trust)
        out = ffi.new("mv_repo**")
        error = ffi.new("mv_error**")
        if isinstance(source, (str, os.PathLike)) and not c.is_url(source) and os.path.isdir(source):
            path = c.encoded_path(source, "source")
            status = lib.mv_repo_open_dir(path, len(path), options.handle, out, error)
        else:
            one = isinstance(source, (str, os.PathLike))
            raw = [_source_bytes(s) for s in ([source] if one else source)]  # type: ignore
            # Kept in a name of their own until the call returns: the array holds only addresses.
            buffers = [ffi.new("char[]", r) for r in raw]
            status = lib.mv_repo_open_sources(len(raw), ffi.new("char*[]", buffers),
                                              ffi.new("size_t[]", [len(r) for r in raw]),
                                              options.handle, out, error)
        raise_for(status, error)
        self._handle = ffi.gc(out[0], lib.mv_repo_free)

    def close(self) -> None:
        """Releases the repository once no other thread is still reading it; idempotent."""
        self._handle = None
        self._emotes = None

    def __repr__(self) -> str:
        if self._handle is None:
            return "<marrowvale.Repository closed>"
        return f"<marrowvale.Repository {len(self.layers)} layers>"

    @property
    def layers(self) -> List[str]:
        """The path or URL of each mounted archive, in precedence order."""
        handle = self._open()
        error = ffi.new("mv_error**")
        count = ffi.new("size_t*")
        raise_for(lib.mv_repo_layer_count(handle, count, error), error)
        path = ffi.new("char**")
        length = ffi.new("size_t*")
        layers = []
        for i in range(count[0]):
            raise_for(lib.mv_repo_layer(handle, i, path, length, error), error)
            layers.append(text(path[0], length[0]))
        return layers

    @property
    def skipped(self) -> List[Tuple[str, str]]:
        """The archives mounting passed over, each with the reason."""
        handle = self._open()
        error = ffi.new("mv_error**")
        count = ffi.new("size_t*")
        raise_for(lib.mv_repo_skipped_count(handle, count, error), error)
        path = ffi.new("char**")
        path_len = ffi.new("size_t*")
        reason = ffi.new("char**")
        reason_len = ffi.new("size_t*")
        skipped = []
        for i in range(count[0]):
            raise_for(lib.mv_repo_skipped(handle, i, path, path_len, reason, reason_len, error),
                      error)
            skipped.append((text(path[0], path_len[0]), text(reason[0], reason_len[0])))
        return skipped

    def read(self, namespace: str, file_id: int) -> bytes:
        """The payload of a key from the layer that wins it. NotFoundError (a
        KeyError) when no layer holds it; a failure of the winning layer is
        raised, never covered by another layer."""
        return c.read_one(lib.mvpy_repo_read, self._open(), namespace, file_id)

    def read_many(self, keys: Iterable[Key]) -> List[bytes]:
        """The payloads of many keys, each from the layer that wins it, in the
        order given (the interpreter lock is released once for many of them).
        The first failed read is raised once every key has been read."""
        return read_many(lib.mvpy_repo_read_many, self._open(), keys)

    def __contains__(self, item: object) -> bool:
        return c.contains(lib.mv_repo_contains, self._open(), item)

    def entry(self, namespace: str, file_id: int) -> Optional[Entry]:
        """The index record of a key in the layer that wins it, without reading
        its payload, or None when no layer holds it."""
        return c.stat(lib.mv_repo_stat, self._open(), namespace, file_id)

    def entries(self, namespace: Optional[str] = None) -> Iterator[LayeredEntry]:
        """The merged view: every key once, in order, with the winning layer's
        record, its index (``layer``) and the lower entries it hides
        (``hides``). Memory stays at one entry per layer."""
        handle = self._open()
        ns = None if namespace is None else c.label(namespace)
        return walk(lambda *a: lib.mv_repo_view_open(handle, a[0], a[1], 0, a[2], a[3]), ns,
                    layered=True)

    def __iter__(self) -> Iterator[LayeredEntry]:
        return self.entries()

    def decode(self, record: str) -> Any:
        """A known record (a name of marrowvale.RECORDS, such as "spells") as
        the document `mva decode --json` prints: plain dicts and lists."""
        return decode(lib.mv_repo_decode_json, self._open(), record)

    def emote(self, token: str) -> Optional[Emote]:
        """The pose an emote token names and the pose's texts, or None for an
        unknown token. The chat pose table is read on the first call."""
        handle = self._open()
        if type(token) is not str:
            raise TypeError(f"an emote token is a str, not {type(token).__name__}")
        emotes = self._emotes
        if emotes is None:
            with self._emotes_lock:
                if self._emotes is None:
                    out = ffi.new("mv_emotes**")
                    error = ffi.new("mv_error**")
                    raise_for(lib.mv_repo_emotes_open(handle, out, error), error)
                    self._emotes = ffi.gc(out[0], lib.mv_emotes_free)
                emotes = self._emotes
        raw = c.utf8(token, "emote token")
        strings = [ffi.new("char**") for _ in range(3)]
        lengths = [ffi.new("size_t*") for _ in range(3)]
        error = ffi.new("mv_error**")
        status = lib.mv_emotes_resolve(emotes, raw, len(raw), strings[0], lengths[0], strings[1],
                                       lengths[1], strings[2], lengths[2], error)
        if status == lib.MV_E_NOT_FOUND:
            lib.mv_error_free(error[0])
            return None
        raise_for(status, error)
        pose, mine, other = (None if s[0] == ffi.NULL else text(s[0], n[0])
                             for s, n in zip(strings, lengths))
        return Emote(pose or "", mine, other)

