"""Block files and their bytes: saving and loading trees, with the image trailer that names the
image a tree was built from, and trees that pickle through their block file's bytes."""

from __future__ import annotations

import copyreg
import os
import stat
from typing import Callable, ContextManager, NamedTuple, Optional, Tuple, Union

import tavok
from tavok_tools import _native
from tavok_tools.files.atomic import output_target
from tavok_tools.files.errors import out_of_memory
from tavok_tools.trees.block_file_errors import standard_errors

PathLike = Union[str, "os.PathLike[str]"]

_HEADER_BYTES = 16
# A compressed file begins with its magic and version, then the plain file's header.
_COMPRESSED_HEADER_AT = 17
# The first bytes of a file that hold its header, whichever kind it is.
FILE_START_BYTES = _COMPRESSED_HEADER_AT + _HEADER_BYTES
IMAGE_TRAILER_BYTES = 25
# The suffix of a compressed block file's name, which the command writes compressed.
COMPRESSED_SUFFIX = ".bimz"


class ImageTrailer(NamedTuple):
    """What a block file may record after its last record about the image its tree was built
    from: its size, the colour threshold (single precision) and whether the tree was built exactly
    (every block one colour in the image) rather than under the threshold."""

    rows: int
    columns: int
    color_threshold: float
    exact: bool = False


class BlockFile(NamedTuple):
    """A loaded block file: its tree, and its image trailer (None when the file has none)."""

    tree: tavok.bim
    trailer: Optional[ImageTrailer]


def _trailer(fields: Optional[Tuple[int, int, float, bool]]) -> Optional[ImageTrailer]:
    return None if fields is None else ImageTrailer(*fields)


def save(
    tree: tavok.bim,
    path: PathLike,
    trailer: Optional[ImageTrailer] = None,
    threads: int = 0,
    compress: bool = False,
) -> None:
    """Write the tree's block file, followed by ``trailer`` when given; with ``compress``, the
    compressed block file of the same tree. The file appears whole or not at all, and keeps the
    mode of a file it replaces; a symbolic link is written through to its target. ValueError when
    the trailer's image does not fit the tree's canvas or when ``path`` is not a new or regular
    file (a directory, FIFO or device); when the file cannot be written, the RuntimeError of
    ``tavok`` as an OSError (FileNotFoundError, PermissionError, ...) too."""
    name = os.fspath(path)
    output_target(name)
    with standard_errors(name, writing=True):
        _native.save(tree, name, threads, trailer, compress)


def _loading(name: str) -> ContextManager[None]:
    return out_of_memory(
        f"loading the tree of {name}", "open_block_file reads its windows and overviews without loading it"
    )


def load(path: PathLike, threads: int = 0) -> tavok.bim:
    """``tavok.load(path)``: the tree of a block file, plain or compressed, with or without an
    image trailer."""
    with standard_errors(os.fspath(path)), _loading(os.fspath(path)):
        return _native.load(os.fspath(path), threads)


def load_block_file(path: PathLike, threads: int = 0) -> BlockFile:
    """The tree of a block file, plain or compressed, and its image trailer. A damaged trailer
    (its checksum fails, or its image does not fit the canvas) is refused with RuntimeError, as
    ``tavok.load`` refuses it."""
    with standard_errors(os.fspath(path)), _loading(os.fspath(path)):
        tree, fields = _native.load_block_file(os.fspath(path), threads)
    return BlockFile(tree, _trailer(fields))


def to_bytes(tree: tavok.bim, trailer: Optional[ImageTrailer] = None, compress: bool = False) -> bytes:
    """The tree's block file as bytes: exactly what ``tree.save`` writes, followed by ``trailer``
    when given; with ``compress``, the compressed block file of the same tree."""
    return _native.to_bytes(tree, trailer, compress)


def from_bytes(data: bytes, name: str = "<bytes>") -> tavok.bim:
    """The tree of a block file's bytes (any contiguous buffer, plain or compressed), checked as
    ``tavok.load`` checks a file; ``name`` stands for the file name in the error."""
    with standard_errors():
        return _native.from_bytes(data, name)


def is_compressed(data: bytes) -> bool:
    """Whether bytes begin a compressed block file (its first 17 bytes tell)."""
    return _native.is_compressed(data)


def block_file_from_bytes(data: bytes, name: str = "<bytes>") -> BlockFile:
    """:func:`from_bytes`, and the image trailer of the bytes."""
    with standard_errors():
        tree, fields = _native.decode_block_file(data, name)
    return BlockFile(tree, _trailer(fields))


def read_image_trailer(source: Union[PathLike, bytes]) -> Optional[ImageTrailer]:
    """The image trailer of a block file (a path, or the file's bytes), plain or compressed, read
    from its first bytes (its header) and last 25 bytes without reading its records; None when
    it ends without one. RuntimeError when the trailer is damaged or does not fit the header's
    canvas. A file whose records are damaged is only found out by loading it."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
        return trailer_of_ends(data[:FILE_START_BYTES], data[-IMAGE_TRAILER_BYTES:], len(data), "<bytes>")
    name = os.fspath(source)
    if not stat.S_ISREG(os.stat(name).st_mode):
        # A pipe or device can only be read through: the whole file, as load reads it.
        return load_block_file(name).trailer
    with open(name, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        start = file.read(FILE_START_BYTES)
        file.seek(max(0, size - IMAGE_TRAILER_BYTES))
        return trailer_of_ends(start, file.read(IMAGE_TRAILER_BYTES), size, name)


def trailer_of_ends(start: bytes, tail: bytes, size: int, name: str) -> Optional[ImageTrailer]:
    """The image trailer of a file of ``size`` bytes that begins with ``start`` (its first
    :data:`FILE_START_BYTES` bytes, or all of them when it is shorter) and ends with ``tail``, as
    :func:`read_image_trailer` reads it."""
    if _native.is_compressed(start):
        header = start[_COMPRESSED_HEADER_AT:FILE_START_BYTES]
        records_at = FILE_START_BYTES
    else:
        header = start[:_HEADER_BYTES]
        records_at = _HEADER_BYTES
    if (
        size < records_at + IMAGE_TRAILER_BYTES
        or len(header) != _HEADER_BYTES
        or len(tail) != IMAGE_TRAILER_BYTES
    ):
        return None
    with standard_errors():
        return _trailer(_native.read_image_trailer(header, tail, name))


def _reduce_tree(tree: tavok.bim) -> Tuple[Callable[[bytes], tavok.bim], Tuple[bytes]]:
    return from_bytes, (to_bytes(tree),)


# Trees pickle as their block file, so they travel between processes and Dask workers.
copyreg.pickle(tavok.bim, _reduce_tree)
