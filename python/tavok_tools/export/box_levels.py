"""The zoomed-out levels of an image as exact box averages: level k's pixel (i, j) is the mean of
the image pixels in rows i x 2^k to (i + 1) x 2^k and the same columns (those that lie in the
image at its bottom and right edges), rounded half up as ``LazyBlockFile.overview`` rounds. The
levels are built from integer sums, each level's sums those of the level below added in twos, so
that no rounding is carried from one level to the next."""

from __future__ import annotations

from typing import Any, Tuple

import numpy as np
import numpy.typing as npt

Pixels = npt.NDArray[np.uint8]
Sums = npt.NDArray[np.uint64]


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


def box_counts(start: int, length: int, image_length: int, level: int) -> npt.NDArray[np.uint64]:
    """The image rows (or columns) under each of ``length`` level pixels from ``start`` on."""
    first = np.arange(start, start + length, dtype=np.int64) << level
    counts = np.minimum(first + (1 << level), image_length) - first
    result: npt.NDArray[np.uint64] = counts.astype(np.uint64)
    return result


def halved(sums: npt.NDArray[Any], dtype: Any = np.uint64) -> npt.NDArray[Any]:
    """The sums of the next level up: each of its pixels adds up two by two of these, fewer at an
    odd edge."""
    rows, columns, channels = sums.shape
    if rows % 2 or columns % 2:
        padded = np.zeros((rows + rows % 2, columns + columns % 2, channels), sums.dtype)
        padded[:rows, :columns] = sums
        sums = padded
    paired = sums.reshape(sums.shape[0] // 2, 2, sums.shape[1] // 2, 2, channels)
    result: npt.NDArray[Any] = paired.sum(axis=(1, 3), dtype=dtype)
    return result


def means(
    sums: npt.NDArray[Any], origin: Tuple[int, int], image_shape: Tuple[int, int], level: int
) -> Pixels:
    """The pixels of level ``level`` from their sums, ``origin`` the (row, column) of the first one
    in that level: the mean of the image pixels under each, rounded half up."""
    rows = box_counts(origin[0], sums.shape[0], image_shape[0], level)
    columns = box_counts(origin[1], sums.shape[1], image_shape[1], level)
    counts = (rows[:, None] * columns[None, :])[:, :, None]
    result: Pixels = ((2 * sums + counts) // (2 * counts)).astype(np.uint8)
    return result
