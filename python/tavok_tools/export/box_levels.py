"""The zoomed-out levels of an image as exact box averages: level k's pixel (i, j) is the mean of
the image pixels in rows i x 2^k to (i + 1) x 2^k and the same columns (those that lie in the
image at its bottom and right edges), rounded half up as ``LazyBlockFile.overview`` rounds. The
levels are built from integer sums, each level's sums those of the level below added in twos, so
that no rounding is carried from one level to the next."""

from __future__ import annotations

from typing import Any, Tuple

import numpy as np
import numpy.typing as npt

from tavok_tools import _native

Pixels = npt.NDArray[np.uint8]
Sums = npt.NDArray[np.unsignedinteger[Any]]


def level_length(length: int, level: int) -> int:
    """The image's rows (or columns) at ``level``: halved ``level`` times, rounded up."""
    return -(-length // (1 << level))


def levels_down_to(rows: int, columns: int, side: int) -> int:
    """How many levels there are, level 0 the image, down to the first whose rows and columns
    are both at most ``side``."""
    levels = 1
    while max(level_length(rows, levels - 1), level_length(columns, levels - 1)) > side:
        levels += 1
    return levels


def sums_type(level: int) -> Any:
    """The narrowest type that holds the sums of ``level``'s pixels, 255 x 4^level at most: 16 bits
    to level 4, 32 to level 12, 64 above."""
    for dtype in (np.uint16, np.uint32):
        if 255 << (2 * level) <= np.iinfo(dtype).max:
            return dtype
    return np.uint64


def halved(sums: npt.NDArray[Any], dtype: Any) -> npt.NDArray[Any]:
    """The sums of the next level up, of ``dtype``: each of its pixels adds up two by two of
    these (pixels or sums), fewer at an odd edge."""
    result: npt.NDArray[Any] = _native.halved(sums, np.dtype(dtype))
    return result


def means(
    sums: npt.NDArray[Any], origin: Tuple[int, int], image_shape: Tuple[int, int], level: int
) -> Pixels:
    """The pixels of level ``level`` from their sums, ``origin`` the (row, column) of the first one
    in that level: the mean of the image pixels under each, rounded half up."""
    return _native.means(sums, origin, image_shape, level)
