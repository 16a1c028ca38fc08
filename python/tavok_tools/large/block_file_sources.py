"""Where a lazy block file's bytes come from: the arguments that open it (again, in another
process), its file system, its stamp (the file's identity as it is now), and the saved index
beside it, read only when it is a regular file no larger than an index of the file can be."""

from __future__ import annotations

import os
import struct
from typing import TYPE_CHECKING, Any, Dict, Hashable, List, Optional, Tuple

from tavok_tools import _native
from tavok_tools.files.storage import filesystem, is_url, read_regular_file
from tavok_tools.trees.block_files import FILE_START_BYTES, IMAGE_TRAILER_BYTES

if TYPE_CHECKING:
    from fsspec import AbstractFileSystem  # type: ignore[import-untyped]


class Ranges:
    """Reads ranges of one file through fsspec, all ranges of a call in one request where the
    file system can (``cat_ranges``)."""

    def __init__(self, fs: AbstractFileSystem, path: str) -> None:
        self._fs = fs
        self._path = path

    def read_ranges(self, starts: List[int], ends: List[int]) -> List[bytes]:
        pieces: List[bytes] = self._fs.cat_ranges([self._path] * len(starts), starts, ends, on_error="raise")
        return pieces


def _local_stamp(path: str) -> bytes:
    # ctime changes with every write and cannot be set back by hand, unlike mtime.
    status = os.stat(path)
    return f"local {status.st_size} {status.st_mtime_ns} {status.st_ctime_ns} {status.st_dev} {status.st_ino}".encode()


def _remote_stamp(fs: AbstractFileSystem, path: str) -> Tuple[bytes, int]:
    info = fs.info(path)
    return f"{fs.protocol} {fs.ukey(path)}".encode(), int(info["size"])


class OpenArguments:
    """What opens a file again in another process, and names it in caches and tokens."""

    __slots__ = ("index_path", "max_index_bytes", "source", "storage_options", "trust_saved_index")

    def __init__(
        self,
        source: str,
        index_path: str,
        max_index_bytes: Optional[int],
        storage_options: Dict[str, Any],
        trust_saved_index: bool = True,
    ) -> None:
        self.source = source
        self.index_path = index_path
        self.max_index_bytes = max_index_bytes
        self.storage_options = storage_options
        self.trust_saved_index = trust_saved_index

    def key(self) -> Hashable:
        return (
            self.source,
            self.index_path,
            self.max_index_bytes,
            repr(sorted(self.storage_options.items())),
            self.trust_saved_index,
        )

    def __eq__(self, other: object) -> bool:
        return isinstance(other, OpenArguments) and self.key() == other.key()

    def __hash__(self) -> int:
        return hash(self.key())

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return OpenArguments, (
            self.source,
            self.index_path,
            self.max_index_bytes,
            self.storage_options,
            self.trust_saved_index,
        )

    def __repr__(self) -> str:
        return f"OpenArguments{self.key()!r}"


def file_system(location: str, storage_options: Dict[str, Any]) -> Tuple[Any, str]:
    """The file system of a path or URL, with the storage options for a URL."""
    if not storage_options or not is_url(location):
        return filesystem(location)
    from fsspec.core import url_to_fs  # type: ignore[import-untyped]

    fs, path = url_to_fs(location, **storage_options)
    return fs, path


def _plain_size_bound(opened: OpenArguments, size: int) -> int:
    """The most bytes of the plain file that the file stands for: its size, or for a compressed
    file the fullest plain file of its canvas (a tag per pixel and channels, besides its pixels),
    by which the index's budget goes."""
    fs, path = file_system(opened.source, opened.storage_options)
    start = fs.cat_file(path, 0, FILE_START_BYTES)
    if not _native.is_compressed(start) or len(start) < FILE_START_BYTES:
        return size
    side, channels = struct.unpack("<2I", start[FILE_START_BYTES - 16 : FILE_START_BYTES - 8])
    bound: int = (channels + 2) * side * side + FILE_START_BYTES + IMAGE_TRAILER_BYTES
    return bound


def _saved_index_limit(opened: OpenArguments, size: int) -> int:
    """The most bytes a saved index of the file may take: its saved form takes about one and a
    half times the index's memory, which ``max_index_bytes`` bounds."""
    budget = opened.max_index_bytes
    if budget is None:
        budget = max(_plain_size_bound(opened, size) // 100, 64 << 10)
    return 2 * budget + (64 << 10)


def read_saved_index(opened: OpenArguments, size: int) -> bytes:
    """The saved index's bytes, or none when there is no readable one: only a regular file no
    larger than an index of the file can be is read (a FIFO would wait for a writer, a link to a
    device would be read without end)."""
    try:
        fs, path = file_system(opened.index_path, opened.storage_options)
        data = read_regular_file(fs, path, _saved_index_limit(opened, size))
    except (OSError, ValueError):
        return b""
    return data or b""


def current_stamp(opened: OpenArguments) -> Tuple[bytes, int]:
    """The file's identity as it is now, and its size. A FIFO or device has no lasting identity
    (no stamp): its index is never taken or saved."""
    if is_url(opened.source):
        fs, path = file_system(opened.source, opened.storage_options)
        return _remote_stamp(fs, path)
    if not os.path.isfile(opened.source):
        return b"", 0
    status = os.stat(opened.source)
    return _local_stamp(opened.source), status.st_size
