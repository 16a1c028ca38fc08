"""Reading parts of an image that is never held whole: NumPy arrays and memory maps, Zarr arrays
(tifffile's Zarr view of a tiled TIFF among them), Dask arrays, or anything else whose ``shape`` is
(rows, columns, channels) and whose slices convert to uint8 arrays.

Each part is read by a small object that can travel to another process and reads only its own
part there: a memory map through its file (so that the part's pages are not mapped into the
process and do not stay resident), a Dask array by computing only that part, anything else by
slicing it where it is.
"""

from __future__ import annotations

import dataclasses
import mmap
import os
from typing import Any, Callable, NamedTuple, Tuple

import numpy as np
import numpy.typing as npt

Pixels = npt.NDArray[np.uint8]
PartReader = Callable[[], Pixels]


class Part(NamedTuple):
    """A part of an image: its first row and column, and its size."""

    row: int
    column: int
    rows: int
    columns: int

    def describe(self) -> str:
        return f"rows {self.row}:{self.row + self.rows}, columns {self.column}:{self.column + self.columns}"


def source_shape(source: Any) -> Tuple[int, int, int]:
    """The (rows, columns, channels) of ``source``: TypeError when it has no shape or another
    dtype than uint8, ValueError when its shape has another number of dimensions."""
    shape = getattr(source, "shape", None)
    if shape is None:
        raise TypeError(
            f"source must have a shape (rows, columns, channels) and slice into uint8 arrays, "
            f"not be a {type(source).__name__}"
        )
    shape = tuple(int(length) for length in shape)
    if len(shape) != 3:
        raise ValueError(f"source must have three dimensions (rows, columns, channels), got shape {shape}")
    dtype = getattr(source, "dtype", None)
    if dtype is not None and np.dtype(dtype) != np.uint8:
        raise TypeError(f"source must have dtype uint8, got {dtype}")
    return shape[0], shape[1], shape[2]


@dataclasses.dataclass(frozen=True)
class _Sliced:
    """A part read by slicing the source where it is called: a store reads it on demand."""

    source: Any
    part: Part

    def __call__(self) -> Pixels:
        p = self.part
        return np.asarray(self.source[p.row : p.row + p.rows, p.column : p.column + p.columns])


@dataclasses.dataclass(frozen=True)
class _Pixels:
    """A part of a NumPy array: a view here, its own pixels alone once pickled."""

    pixels: Pixels

    def __call__(self) -> Pixels:
        return self.pixels


@dataclasses.dataclass(frozen=True)
class _DaskPart:
    """The lazy part of a Dask array, computed where it is called on that thread alone: the
    caller already shares the parts out."""

    array: Any

    def __call__(self) -> Pixels:
        return np.asarray(self.array.compute(scheduler="sync"))


@dataclasses.dataclass(frozen=True)
class _FilePart:
    """A part of a C-ordered memory map read from its file, row by row."""

    path: str
    offset: int
    shape: Tuple[int, int, int]
    part: Part

    def __call__(self) -> Pixels:
        _, columns, channels = self.shape
        p = self.part
        pixels = np.empty((p.rows, p.columns, channels), np.uint8)
        row_bytes = columns * channels
        with open(self.path, "rb", buffering=0) as file:
            if p.columns == columns:
                _read_at(file, self.offset + p.row * row_bytes, memoryview(pixels).cast("B"))
            else:
                for i in range(p.rows):
                    start = self.offset + (p.row + i) * row_bytes + p.column * channels
                    _read_at(file, start, memoryview(pixels[i]).cast("B"))
        return pixels


def _read_at(file: Any, position: int, into: memoryview) -> None:
    file.seek(position)
    while into.nbytes:
        count = file.readinto(into)
        if not count:
            raise ValueError(f"{file.name} ends before byte {position + into.nbytes} of the memory map")
        position += count
        into = into[count:]


def _is_dask_array(source: Any) -> bool:
    return type(source).__module__.split(".")[0] == "dask" and hasattr(source, "compute")


def _file_of(source: Any) -> Any:
    """The file and offset of a memory map that is not a view of another one, or None."""
    if (
        isinstance(source, np.memmap)
        and isinstance(source.base, mmap.mmap)
        and source.flags.c_contiguous
        and source.filename is not None
    ):
        return os.fspath(source.filename), int(source.offset)
    return None


def part_reader(source: Any, part: Part) -> PartReader:
    """An object that reads ``part`` of ``source`` when called, here or in another process."""
    file = _file_of(source)
    if file is not None:
        rows, columns, channels = source.shape
        return _FilePart(file[0], file[1], (rows, columns, channels), part)
    rows = slice(part.row, part.row + part.rows)
    columns = slice(part.column, part.column + part.columns)
    if _is_dask_array(source):
        return _DaskPart(source[rows, columns])
    if isinstance(source, np.ndarray):
        return _Pixels(source[rows, columns])
    return _Sliced(source, part)


def read_part(reader: PartReader, part: Part, channels: int) -> Pixels:
    """The pixels that ``reader`` gives for ``part``, checked: TypeError for another dtype than
    uint8, ValueError for another shape."""
    pixels = reader()
    if pixels.dtype != np.uint8:
        raise TypeError(f"source must have dtype uint8: its {part.describe()} read as {pixels.dtype}")
    if pixels.shape != (part.rows, part.columns, channels):
        raise ValueError(
            f"the source's {part.describe()} read as an array of shape {pixels.shape}, "
            f"not {(part.rows, part.columns, channels)}"
        )
    return pixels
