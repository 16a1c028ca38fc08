"""A block file's image as an OME-Zarr multiscale image: axes c, y, x, level 0 the image at its
own size and each level above it the exact box average of 2 x 2 pixels of the one below, down to
the first level that fits one chunk; written from the lazy file in one read, on many workers."""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Dict, Optional

import numpy as np

from tavok_tools.drawing.sources import TreeSource
from tavok_tools.export.box_levels import Pixels, level_length, levels_down_to
from tavok_tools.export.directory_outputs import folder_output
from tavok_tools.export.exported import Exported
from tavok_tools.export.image_windows import image_windows
from tavok_tools.export.ome_metadata import ZARR_FORMATS, multiscales_attributes
from tavok_tools.export.pyramid import Pyramid, build_pyramid
from tavok_tools.export.workers import DEFAULT_MEMORY_BUDGET, task_workers
from tavok_tools.export.zarr_stores import (
    check_zarr_format,
    create_array,
    create_group,
    forget_arrays,
    open_array,
)
from tavok_tools.trees.canvas import Window

DEFAULT_CHUNKS = 512
# Each task builds levels 0 and 1 of a square of two chunks' side: four chunks and one.
_TASK_LEVELS = 1


@dataclasses.dataclass(frozen=True)
class _ZarrLevels:
    """Writes level pixels into the level arrays of the group at ``location``, a chunk per call."""

    location: str
    storage_options: Dict[str, Any]
    chunk: int

    def write_base(self, region: Window, window: Window, pixels: Pixels) -> None:
        for top in range(0, region.rows, self.chunk):
            for left in range(0, region.columns, self.chunk):
                self.write(
                    0,
                    region.top + top,
                    region.left + left,
                    pixels[top : top + self.chunk, left : left + self.chunk],
                )

    def write(self, level: int, top: int, left: int, pixels: Pixels) -> None:
        # A chunk of zeros, the fill value, is left out as Zarr leaves it out.
        if not np.count_nonzero(pixels):
            return
        array = open_array(self.location, str(level), self.storage_options)
        rows, columns, _ = pixels.shape
        # In the array's own order, so that Zarr encodes it without a copy of its own.
        planes = np.ascontiguousarray(pixels.transpose(2, 0, 1))
        array[:, top : top + rows, left : left + columns] = planes


def to_ome_zarr(
    source: TreeSource,
    destination: str | os.PathLike[str],
    *,
    version: str = "0.4",
    chunks: int = DEFAULT_CHUNKS,
    compressor: str = "zstd",
    threads: int = 0,
    executor: Any = None,
    memory_budget: int = DEFAULT_MEMORY_BUDGET,
    storage_options: Optional[Dict[str, Any]] = None,
    overwrite: bool = False,
) -> Exported:
    """Write the image of a block file (a path or URL, opened lazily), a :class:`LazyBlockFile`,
    a tree or an :class:`Encoded` to ``destination`` (a path or fsspec URL) as an OME-Zarr image.

    The image is the window that the file's trailer names (the whole canvas without one), in
    axes c, y, x. Level k, of ``ceil(rows / 2^k)`` x ``ceil(columns / 2^k)`` pixels, holds at
    (i, j) the mean of the image pixels in rows ``i x 2^k`` to ``(i + 1) x 2^k`` and the same
    columns (those inside the image), rounded half up, as :meth:`LazyBlockFile.overview` rounds;
    the levels go down to the first that fits one chunk of ``chunks`` x ``chunks``.
    ``version`` "0.4" is stored in Zarr format 2, "0.5" in Zarr format 3 (which Zarr 2 cannot
    write: ValueError); chunks are compressed with ``compressor``, "zstd" or "blosc" (Blosc's
    zstd with byte shuffling).

    The image is read once, in tasks of 2 x 2 chunks, on ``threads`` threads (every CPU for 0)
    or on ``executor`` (a ``concurrent.futures.Executor`` or a ``dask.distributed.Client``, whose
    workers must reach ``destination``), as many at once as ``memory_budget`` allows. A local
    destination appears whole or not at all; elsewhere the image's metadata is written last, so
    that a failed export leaves no OME-Zarr image (and its files are removed). FileExistsError
    when ``destination`` exists, unless ``overwrite``.
    """
    if version not in ZARR_FORMATS:
        raise ValueError(f"OME-Zarr version must be one of {', '.join(ZARR_FORMATS)}, not {version!r}")
    if chunks < 2 or chunks % 2:
        raise ValueError(f"chunks must be an even number of pixels, at least 2, got {chunks}")
    zarr_format = ZARR_FORMATS[version]
    check_zarr_format(zarr_format)
    image = image_windows(source)
    rows, columns, channels = image.shape
    levels = levels_down_to(rows, columns, chunks)
    pyramid = Pyramid(rows, columns, chunks, levels, _TASK_LEVELS)
    workers, in_flight = task_workers(image, pyramid, threads, executor, memory_budget)
    location = os.fspath(destination)
    options = dict(storage_options or {})
    with folder_output(location, options, overwrite) as target:
        group = create_group(target, zarr_format, options)
        shapes = tuple((level_length(rows, level), level_length(columns, level)) for level in range(levels))
        for level, shape in enumerate(shapes):
            create_array(
                group, str(level), (channels, *shape), (channels, chunks, chunks), compressor, zarr_format
            )
        try:
            build_pyramid(image, pyramid, _ZarrLevels(target, options, chunks), executor, workers, in_flight)
        finally:
            forget_arrays(target)
        group.attrs.update(multiscales_attributes(levels, version, os.path.basename(location.rstrip("/"))))
    return Exported(location, shapes)
