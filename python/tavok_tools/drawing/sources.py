"""What the rendering functions take: a tree, a block file read lazily, or something that also
knows the image it was built from."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

import tavok
from tavok_tools import _native
from tavok_tools.large.lazy_files import LazyBlockFile, open_block_file
from tavok_tools.trees.block_files import BlockFile, ImageTrailer, PathLike
from tavok_tools.trees.encoding import Encoded

if TYPE_CHECKING:
    from tavok_tools._native import _Leaves as Leaves

# What a window is drawn from: a tree in memory, or a block file read where it is drawn.
Drawable = Union[tavok.bim, LazyBlockFile]
TreeSource = Union[tavok.bim, Encoded, BlockFile, LazyBlockFile, PathLike]


def _image_size(trailer: Optional[ImageTrailer]) -> Optional[Tuple[int, int]]:
    return None if trailer is None else (trailer.rows, trailer.columns)


def tree_and_image_size(source: TreeSource) -> Tuple[Drawable, Optional[Tuple[int, int]]]:
    """The tree of ``source`` and the (rows, columns) of its image where it is known: an
    :class:`Encoded` knows its image, a block file knows it from its trailer, a bare tree does not.
    A block file named by its path is opened lazily, not loaded."""
    if isinstance(source, tavok.bim):
        return source, None
    if isinstance(source, Encoded):
        return source.tree, source.shape[:2]
    if isinstance(source, (str, os.PathLike)):
        source = open_block_file(source)
    if isinstance(source, LazyBlockFile):
        return source, _image_size(source.trailer)
    if isinstance(source, BlockFile):
        return source.tree, _image_size(source.trailer)
    raise TypeError(
        f"expected a tavok.bim, an Encoded, a BlockFile, a LazyBlockFile or the path of a block file, "
        f"not {type(source).__name__}"
    )


def render_window(
    drawable: Drawable,
    top: int = 0,
    left: int = 0,
    rows: Optional[int] = None,
    columns: Optional[int] = None,
    out: Optional[npt.NDArray[np.uint8]] = None,
) -> npt.NDArray[np.uint8]:
    """:func:`tavok_tools.render_window` of a tree, or the same window of a lazily read file."""
    if isinstance(drawable, LazyBlockFile):
        return drawable.window(top, left, rows, columns, out)
    return _native.render_window(drawable, top, left, rows, columns, out)


def leaves(
    drawable: Drawable, top: int = 0, left: int = 0, rows: Optional[int] = None, columns: Optional[int] = None
) -> Leaves:
    """:func:`tavok_tools.leaves` of a tree, or of the same window of a lazily read file."""
    if isinstance(drawable, LazyBlockFile):
        return drawable.leaves(top, left, rows, columns)
    found: Leaves = _native.leaves(drawable, top, left, rows, columns)
    return found


def channels_of(drawable: Drawable) -> int:
    """The channel count, read from one rendered pixel of a tree."""
    if isinstance(drawable, LazyBlockFile):
        return drawable.channels
    return int(_native.render_window(drawable, 0, 0, 1, 1).shape[2])
