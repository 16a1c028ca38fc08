"""Files anywhere fsspec reaches: local paths and URLs, their globs, and writes that appear whole
or not at all. fsspec is imported only here, when a URL first needs it; local paths go through
the standard library."""

from __future__ import annotations

import glob
import os
import posixpath
import stat
from typing import TYPE_CHECKING, Iterable, List, Optional, Tuple

from tavok_tools.files.atomic import atomic_output, give_mode, output_target, temporary_name
from tavok_tools.files.extras import install_command
from tavok_tools.files.local_files import LocalFiles

if TYPE_CHECKING:
    from fsspec import AbstractFileSystem  # type: ignore[import-untyped]

# Object stores show an object only once its single upload is complete, and the memory file
# system stores it in one assignment: there, one put is already atomic.
_ATOMIC_PUT_PROTOCOLS = frozenset({"memory", "s3", "s3a", "gs", "gcs", "az", "abfs", "abfss", "oss"})
_LOCAL_PROTOCOLS = frozenset({"file", "local"})


def is_url(location: str) -> bool:
    return "://" in location


def filesystem(location: str) -> Tuple[AbstractFileSystem, str]:
    """The file system of a local path or URL, and the path within it."""
    if not is_url(location):
        return LocalFiles(), location
    try:
        from fsspec.core import url_to_fs  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError(
            f"{location}: reading and writing files for a batch needs fsspec: {install_command('fsspec')}"
        ) from None
    fs, path = url_to_fs(location)
    return fs, path


def join(location: str, name: str) -> str:
    """``name`` inside the folder ``location``, spelled the way ``location`` is."""
    if is_url(location):
        return location.rstrip("/") + "/" + name
    return os.path.join(location, name)


def join_exactly(location: str, name: str) -> str:
    """``join(location, name)``; ValueError when the file system would read the result as another
    file than ``name`` in ``location``: fsspec reads "::" in a URL as a chain of file systems."""
    joined = join(location, name)
    if is_url(location):
        path = filesystem(joined)[1]
        if path != posixpath.join(filesystem(location)[1], name):
            raise ValueError(f"{joined} would be read as {path}")
    return joined


def _protocols(fs: AbstractFileSystem) -> "frozenset[str]":
    return frozenset([fs.protocol] if isinstance(fs.protocol, str) else fs.protocol)


def read_regular_file(fs: AbstractFileSystem, path: str, limit: int) -> Optional[bytes]:
    """The content of the regular file ``path`` when it holds at most ``limit`` bytes; None when
    there is nothing there, something else (a FIFO waits for a writer, a device may never end),
    or a larger file."""
    if not _protocols(fs) & _LOCAL_PROTOCOLS:
        try:
            info = fs.info(path)
        except FileNotFoundError:
            return None
        if info.get("type") != "file" or not 0 <= info.get("size", -1) <= limit:
            return None
        data: bytes = fs.cat_file(path, start=0, end=info["size"] + 1)
        return data if len(data) <= limit else None
    try:
        # Not blocking: a FIFO opens at once instead of waiting for its writer.
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except FileNotFoundError:
        return None
    with open(descriptor, "rb") as file:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode) or status.st_size > limit:
            return None
        data = file.read(status.st_size + 1)  # one byte more shows a file that grew meanwhile
    return data if len(data) <= limit else None


def _has_wildcards(pattern: str) -> bool:
    return any(character in pattern for character in "*?[")


def _matches(pattern: str) -> List[str]:
    if not is_url(pattern):
        return sorted(path for path in glob.glob(pattern) if os.path.isfile(path))
    fs, path = filesystem(pattern)
    found = fs.glob(path, detail=True)
    # A symbolic link to a file is a file to read, as plain globs find it.
    return sorted(
        fs.unstrip_protocol(name)
        for name, info in found.items()
        if info["type"] == "file" or (info.get("islink") and fs.isfile(name))
    )


def _is_file(location: str) -> bool:
    if not is_url(location):
        return os.path.isfile(location)
    fs, path = filesystem(location)
    return bool(fs.isfile(path))


def expand(inputs: Iterable[str]) -> List[str]:
    """Paths and URLs as given, with each glob replaced by the files it matches, in name order.
    A name that is a file is that file, whatever characters it holds (the shell has expanded
    globs already). A glob that matches no file raises FileNotFoundError."""
    sources: List[str] = []
    for pattern in inputs:
        if not _has_wildcards(pattern) or _is_file(pattern):
            sources.append(pattern)
            continue
        matches = _matches(pattern)
        if not matches:
            raise FileNotFoundError(f"no file matches {pattern}")
        sources.extend(matches)
    return sources


def write_atomically(fs: AbstractFileSystem, path: str, data: bytes, most_mode: int = 0o7777) -> None:
    """Writes ``data`` to ``path`` so that the name shows either its earlier content or all of
    ``data``, never a part: one put on object stores, elsewhere a hidden temporary file beside
    ``path`` that is then renamed. A local file (a path or a ``file://`` URL) is written as
    :func:`tavok_tools.files.atomic.atomic_output` writes it: through symbolic links, only over a
    regular file, keeping its permissions and with none beyond ``most_mode``."""
    if _protocols(fs) & _ATOMIC_PUT_PROTOCOLS:
        fs.pipe_file(path, data)
        return
    if isinstance(fs, LocalFiles):
        with atomic_output(path, most_mode) as temporary, open(temporary, "wb") as file:
            file.write(data)
        return
    local = bool(_protocols(fs) & _LOCAL_PROTOCOLS)
    if local:
        path = output_target(path)
    temporary = temporary_beside(path)
    try:
        fs.pipe_file(temporary, data)
        if local:
            give_mode(temporary, path, most_mode)
        fs.mv(temporary, path)
    except BaseException:
        if fs.exists(temporary):
            fs.rm_file(temporary)
        raise


def temporary_beside(path: str) -> str:
    """A new name for the temporary file of a write to ``path``: hidden, beside it, with a random
    part (what :func:`tavok_tools.files.atomic.temporary_of` recognises)."""
    directory, name = posixpath.split(path)
    return posixpath.join(directory, temporary_name(name))
