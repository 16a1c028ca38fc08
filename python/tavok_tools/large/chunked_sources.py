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
from typing import Any, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

from tavok_tools.trees.arguments import check_has_pixels

Pixels = npt.NDArray[np.uint8]


class Part(NamedTuple):
    """A part of an image: its first row and column, and its size."""

    row: int
    column: int
    rows: int
    columns: int

    def describe(self) -> str:
        return f"rows {self.row}:{self.row + self.rows}, columns {self.column}:{self.column + self.columns}"


class PartReader:
    """Reads one part of an image; called again, reads it again."""

    def read(self) -> Pixels:
        raise NotImplementedError


def _source_name(source: Any) -> str:
    """The source as its errors name it: a Zarr array by its store (file://scan.zarr)."""
    store = getattr(source, "store_path", None)
    return "source" if store is None else f"source {store}"


def source_shape(source: Any, name: Optional[str] = None) -> Tuple[int, int, int]:
    """The (rows, columns, channels) of ``source``: TypeError when it has no shape or another
    dtype than uint8, ValueError when its shape has another number of dimensions or holds no
    pixels. The errors call it ``name`` (by default "source", and a Zarr array's store)."""
    name = _source_name(source) if name is None else name
    shape = getattr(source, "shape", None)
    if shape is None:
        raise TypeError(
            f"{name} must have a shape (rows, columns, channels) and slice into uint8 arrays, "
            f"not be a {type(source).__name__}"
        )
    shape = tuple(int(length) for length in shape)
    if len(shape) != 3:
        raise ValueError(f"{name} must have three dimensions (rows, columns, channels), got shape {shape}")
    dtype = getattr(source, "dtype", None)
    if dtype is not None and np.dtype(dtype) != np.uint8:
        raise TypeError(f"{name} must have dtype uint8, got {dtype}")
    check_has_pixels(name, shape)
    return shape[0], shape[1], shape[2]


@dataclasses.dataclass(frozen=True)
class _Sliced(PartReader):
    """A part read by slicing the source where it is called: a store reads it on demand."""

    source: Any
    part: Part

    def read(self) -> Pixels:
        p = self.part
        return np.asarray(self.source[p.row : p.row + p.rows, p.column : p.column + p.columns])


@dataclasses.dataclass(frozen=True)
class _Pixels(PartReader):
    """A part of a NumPy array: a view here, its own pixels alone once pickled."""

    pixels: Pixels

    def read(self) -> Pixels:
        return self.pixels


@dataclasses.dataclass(frozen=True)
class _DaskPart(PartReader):
    """The lazy part of a Dask array, computed where it is called on that thread alone: the
    caller already shares the parts out."""

    array: Any

    def read(self) -> Pixels:
        return np.asarray(self.array.compute(scheduler="sync"))


@dataclasses.dataclass(frozen=True)
class _FilePart(PartReader):
    """A part of a C-ordered memory map read from its file, row by row: its pages never enter the
    process (they stay in the system's cache), and in another process the map need not come
    along."""

    path: str
    offset: int
    shape: Tuple[int, int, int]
    part: Part

    def read(self) -> Pixels:
        _, columns, channels = self.shape
        p = self.part
        pixels = np.empty((p.rows, p.columns, channels), np.uint8)
        row_bytes = columns * channels
        first = self.offset + p.row * row_bytes + p.column * channels
        with open(self.path, "rb", buffering=0) as file:
            if p.columns == columns:
                _read_at(file, pixels.data.cast("B"), first)
            else:
                for i in range(p.rows):
                    _read_at(file, pixels[i].data.cast("B"), first + i * row_bytes)
        return pixels


def _read_at(file: Any, into: memoryview, position: int) -> None:
    """Fills into with the bytes of the file from position on, in one call where the system
    reads at a position."""
    while into.nbytes:
        if hasattr(os, "preadv"):
            count = os.preadv(file.fileno(), [into], position)
        else:
            file.seek(position)
            count = file.readinto(into)
        if not count:
            raise ValueError(f"{file.name} ends at byte {position}, before the memory map's last pixel")
        position += count
        into = into[count:]


def _is_dask_array(source: Any) -> bool:
    return type(source).__module__.split(".")[0] == "dask" and hasattr(source, "compute")


def _shares_its_file(source: Any) -> bool:
    """Whether source is a C-ordered memory map, no view of another one, whose pixels are those
    of its file (not copy-on-write, whose changes only the map holds)."""
    return (
        isinstance(source, np.memmap)
        # The map's own array; a view of it has that array as its base.
        and isinstance(getattr(source, "base", None), mmap.mmap)
        and source.flags.c_contiguous
        and source.filename is not None
        and source.mode != "c"
    )


def part_reader(source: Any, part: Part) -> PartReader:
    """A reader of ``part`` of ``source``, here or in another process."""
    if _shares_its_file(source):
        rows, columns, channels = source.shape
        return _FilePart(os.fspath(source.filename), int(source.offset), (rows, columns, channels), part)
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
    pixels = reader.read()
    if pixels.dtype != np.uint8:
        raise TypeError(f"source must have dtype uint8: its {part.describe()} read as {pixels.dtype}")
    if pixels.shape != (part.rows, part.columns, channels):
        raise ValueError(
            f"the source's {part.describe()} read as an array of shape {pixels.shape}, "
            f"not {(part.rows, part.columns, channels)}"
        )
    return pixels
