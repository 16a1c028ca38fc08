"""The first image of a TIFF file, read a region at a time: only the strips or tiles that a region
overlaps are read and decoded, so a tiled TIFF larger than memory is encoded piece by piece.

tifffile parses the file and decodes its segments; the regions are put together here, so that
reading needs neither Zarr nor any particular version of it."""

import threading
from typing import Any, Optional, Tuple

import numpy as np

from tavok_tools.large.chunked_sources import Pixels


def _region(key: Any, shape: Tuple[int, int, int]) -> Tuple[slice, slice, slice]:
    """The rows, columns and samples that ``key`` selects, as slices; rows and columns in steps of one."""
    if key is Ellipsis:
        key = ()
    parts = key if isinstance(key, tuple) else (key,)
    if len(parts) > 3 or not all(isinstance(part, slice) for part in parts):
        raise IndexError(f"a TIFF image is read by slices of its rows, columns and samples, not by {key!r}")
    parts = parts + (slice(None),) * (3 - len(parts))
    region = tuple(slice(*part.indices(length)) for part, length in zip(parts, shape))
    if region[0].step != 1 or region[1].step != 1:
        raise IndexError("a TIFF image is read by rows and columns in steps of one")
    return region[0], region[1], region[2]


class _OpenTiff:
    """A TIFF file open in this process, with where each of its first page's strips or tiles lies."""

    def __init__(self, path: str) -> None:
        tifffile = __import__("tifffile")
        self.file = tifffile.TiffFile(path)
        self.page = self.file.pages[0]
        self.decode = self.page.decode
        # Each segment's sample plane, first row, first column, rows and columns, known without
        # reading it.
        places = [self._place(index) for index in range(len(self.page.dataoffsets))]
        self.places = np.array(places, dtype=np.int64).reshape(-1, 5)
        self.lock = threading.Lock()

    def __del__(self) -> None:
        if hasattr(self, "file"):  # not when the file could not be opened
            self.file.close()

    def _place(self, index: int) -> Tuple[int, int, int, int, int]:
        _, (plane, _, row, column, _), (_, rows, columns, _) = self.decode(None, index)
        return plane, row, column, rows, columns

    def read(self, rows: slice, columns: slice, out: Pixels) -> None:
        """Puts the pixels of rows and columns into ``out`` (zeros where the file has no segment)."""
        plane, top, left, heights, widths = self.places.T
        overlapping = np.flatnonzero(
            (top < rows.stop)
            & (top + heights > rows.start)
            & (left < columns.stop)
            & (left + widths > columns.start)
        )
        offsets, counts = self.page.dataoffsets, self.page.databytecounts
        with self.lock:  # the file's seeks and reads, from any thread of this process
            segments = list(
                self.file.filehandle.read_segments(
                    [offsets[i] for i in overlapping], [counts[i] for i in overlapping], overlapping.tolist()
                )
            )
        for data, index in segments:
            pixels = self.decode(data, index, jpegtables=self.page.jpegtables)[0]
            if pixels is None:
                continue
            pixels = pixels[0]  # (rows, columns, samples) of one depth
            first_row, first_column = max(top[index], rows.start), max(left[index], columns.start)
            last_row = min(top[index] + pixels.shape[0], rows.stop)
            last_column = min(left[index] + pixels.shape[1], columns.stop)
            if first_row >= last_row or first_column >= last_column:
                continue
            samples = slice(plane[index], plane[index] + pixels.shape[2])
            out[
                first_row - rows.start : last_row - rows.start,
                first_column - columns.start : last_column - columns.start,
                samples,
            ] = pixels[
                first_row - top[index] : last_row - top[index],
                first_column - left[index] : last_column - left[index],
            ]


class TiffImage:
    """The first image of a TIFF as (rows, columns, samples) pixels, sliced like an array. The
    file is opened again in each process that reads it: an open file does not travel to a Dask
    worker."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._open: Optional[_OpenTiff] = None
        page = self._opened().page
        # Tiles, unlike strips of whole rows, are what a store read by regions is made of.
        self.tiled = bool(page.is_tiled)
        planes, depth, rows, columns, samples = page.shaped
        if depth != 1:
            raise ValueError(f"its first image is a volume {depth} deep, not a picture")
        self.shape: Tuple[int, int, int] = (rows, columns, planes * samples)
        self.dtype = page.dtype

    def _opened(self) -> _OpenTiff:
        if self._open is None:
            self._open = _OpenTiff(self.path)
        return self._open

    def __getitem__(self, key: Any) -> Pixels:
        rows, columns, samples = _region(key, self.shape)
        size = (max(rows.stop - rows.start, 0), max(columns.stop - columns.start, 0), self.shape[2])
        whole = np.zeros(size, dtype=self.dtype)
        if whole.size:
            self._opened().read(rows, columns, whole)
        return whole[:, :, samples]

    def close(self) -> None:
        if self._open is not None:
            self._open.file.close()
            self._open = None

    def __getstate__(self) -> Any:
        return {**self.__dict__, "_open": None}
