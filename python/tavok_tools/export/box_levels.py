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


def sums_type(level: int) -> Any:
    """The type of the sums of ``level``'s pixels: 32 bits while 255 x 4^level fits, half the
    memory of 64."""
    return np.uint32 if 255 << (2 * level) <= np.iinfo(np.uint32).max else np.uint64


def halved(sums: npt.NDArray[Any], dtype: Any = np.uint64) -> npt.NDArray[Any]:
    """The sums of the next level up: each of its pixels adds up two by two of these, fewer at an
    odd edge."""
    rows, columns, channels = sums.shape
    if rows % 2 or columns % 2:
        padded = np.zeros((rows + rows % 2, columns + columns % 2, channels), sums.dtype)
        padded[:rows, :columns] = sums
        sums = padded
    # Added as strided slices: a reduction over reshaped axes is several times slower. Two pixels
    # add up in 16 bits, half the memory of the sums.
    pairs = np.add(sums[0::2], sums[1::2], dtype=np.uint16 if sums.dtype == np.uint8 else dtype)
    result: npt.NDArray[Any] = np.add(pairs[:, 0::2], pairs[:, 1::2], dtype=dtype)
    return result


def _rounded_means(sums: npt.NDArray[Any], counts: npt.NDArray[np.uint64]) -> Pixels:
    result: Pixels = ((2 * sums + counts) // (2 * counts)).astype(np.uint8)
    return result


def means(
    sums: npt.NDArray[Any], origin: Tuple[int, int], image_shape: Tuple[int, int], level: int
) -> Pixels:
    """The pixels of level ``level`` from their sums, ``origin`` the (row, column) of the first one
    in that level: the mean of the image pixels under each, rounded half up."""
    rows = box_counts(origin[0], sums.shape[0], image_shape[0], level)
    columns = box_counts(origin[1], sums.shape[1], image_shape[1], level)
    shift = 2 * level
    if level == 0 or np.iinfo(sums.dtype).max >> shift < 256:
        return _rounded_means(sums, (rows[:, None] * columns[None, :])[:, :, None])
    # Inside the image each pixel covers 4^level of it: the mean rounded half up is a shift. Only
    # the last row and column, at the image's bottom and right edges, may cover fewer.
    rounded = sums + (1 << (shift - 1))
    result: Pixels = np.right_shift(rounded, shift, out=rounded).astype(np.uint8)
    full = 1 << level
    if rows[-1] != full:
        result[-1] = _rounded_means(sums[-1], (rows[-1] * columns)[:, None])
    if columns[-1] != full:
        result[:, -1] = _rounded_means(sums[:, -1], (rows * columns[-1])[:, None])
    return result
