"""A block file's image as a Deep Zoom image (``NAME.dzi`` and its tiles in ``NAME_files``), as
OpenSeadragon and other viewers of tiled images take it: every level an exact box average of the
image, built in one read of the block file on every CPU, and cut into tiles that overlap their
neighbours."""

from __future__ import annotations

import dataclasses
import os
import tempfile
from typing import Any, Dict, Iterator, Optional, Tuple

from tavok_tools.drawing.sources import TreeSource
from tavok_tools.export.box_levels import Pixels
from tavok_tools.export.directory_outputs import folder_output
from tavok_tools.export.dzi_layout import DeepZoomLayout
from tavok_tools.export.exported import Exported
from tavok_tools.export.image_windows import image_windows
from tavok_tools.export.level_files import LevelFiles
from tavok_tools.export.pyramid import Pyramid, build_pyramid
from tavok_tools.export.tile_files import TileFolder, check_tile_format
from tavok_tools.export.workers import DEFAULT_MEMORY_BUDGET, task_workers
from tavok_tools.files.storage import filesystem, is_url, write_atomically
from tavok_tools.large.executors import in_order
from tavok_tools.trees.canvas import Window

DZI_SUFFIX = ".dzi"
# Tiles cut from a level file at a time: 4 x 4 tiles, a window of about 1 MiB per channel.
_BLOCK_TILES = 4


@dataclasses.dataclass(frozen=True)
class _DeepZoomLevels:
    """Cuts the top level's tiles from the tasks' windows; keeps the levels below in level files,
    whose tiles are cut once the pyramid is built (their overlaps cross the tasks' squares)."""

    layout: DeepZoomLayout
    tiles: TileFolder
    files: LevelFiles

    def write_base(self, region: Window, window: Window, pixels: Pixels) -> None:
        layout = self.layout
        top_level = layout.levels - 1
        rows, columns = layout.rows, layout.columns
        rows_in = (region.top, region.top + region.rows)
        columns_in = (region.left, region.left + region.columns)
        tiles = []
        for row, column in layout.tiles(top_level, rows_in, columns_in):
            first_row, end_row = layout.tile_span(row, rows)
            first_column, end_column = layout.tile_span(column, columns)
            tile = pixels[
                first_row - window.top : end_row - window.top,
                first_column - window.left : end_column - window.left,
            ]
            tiles.append((row, column, tile))
        self.tiles.put(top_level, tiles)

    def write(self, level: int, top: int, left: int, pixels: Pixels) -> None:
        self.files.write(level, top, left, pixels)

    def cut_block(self, halvings: int, block_row: int, block_column: int) -> None:
        """The tiles of a block of ``_BLOCK_TILES`` x ``_BLOCK_TILES`` of a level below the top."""
        layout = self.layout
        level = layout.levels - 1 - halvings
        rows, columns = layout.level_shape(level)
        size = layout.tile_size * _BLOCK_TILES
        top, left = block_row * size, block_column * size
        first_row, first_column = max(top - layout.overlap, 0), max(left - layout.overlap, 0)
        end_row = min(top + size + layout.overlap, rows)
        end_column = min(left + size + layout.overlap, columns)
        pixels = self.files.read(
            halvings, first_row, first_column, end_row - first_row, end_column - first_column
        )
        tiles = []
        for row, column in layout.tiles(
            level, (top, min(top + size, rows)), (left, min(left + size, columns))
        ):
            row_start, row_end = layout.tile_span(row, rows)
            column_start, column_end = layout.tile_span(column, columns)
            tile = pixels[
                row_start - first_row : row_end - first_row,
                column_start - first_column : column_end - first_column,
            ]
            tiles.append((row, column, tile))
        self.tiles.put(level, tiles)

    def blocks(self) -> Iterator[Tuple[int, int, int]]:
        for halvings in range(1, self.layout.levels):
            tile_rows, tile_columns = self.layout.tile_counts(self.layout.levels - 1 - halvings)
            for block_row in range(-(-tile_rows // _BLOCK_TILES)):
                for block_column in range(-(-tile_columns // _BLOCK_TILES)):
                    yield (halvings, block_row, block_column)


def _cut(sink: _DeepZoomLevels, halvings: int, block_row: int, block_column: int) -> None:
    sink.cut_block(halvings, block_row, block_column)


def files_folder(destination: str) -> str:
    """``NAME_files`` beside ``NAME.dzi``: where Deep Zoom viewers look for the tiles."""
    return destination[: -len(DZI_SUFFIX)] + "_files"


def to_deep_zoom(
    source: TreeSource,
    destination: str | os.PathLike[str],
    *,
    tile_size: int = 254,
    overlap: int = 1,
    tile_format: str = "jpg",
    quality: int = 90,
    threads: int = 0,
    memory_budget: int = DEFAULT_MEMORY_BUDGET,
    storage_options: Optional[Dict[str, Any]] = None,
    overwrite: bool = False,
) -> Exported:
    """Write the image of a block file (a path or URL, opened lazily), a :class:`LazyBlockFile`,
    a tree or an :class:`Encoded` as the Deep Zoom image ``destination`` (``NAME.dzi``, a path
    or fsspec URL) and its tiles ``NAME_files/LEVEL/COLUMN_ROW.jpg`` (or ``.png``).

    Level 0 is 1 x 1 pixel and the top level the image at its own size (the window its trailer
    names); each level below the top is the one above halved, rounded up, its pixel (i, j) the
    exact mean of the image's pixels under it as in :func:`to_ome_zarr`. Tiles are
    ``tile_size`` pixels square (less at the right and bottom) with ``overlap`` pixels more on
    each side that has a neighbour; JPEG tiles at ``quality``, PNG tiles lossless. The image is
    read once on ``threads`` threads (every CPU for 0), as many tasks at once as
    ``memory_budget`` allows; the levels below the top wait in files beside the output (in the
    system's temporary folder for a URL). The tile folder is complete before the ``.dzi`` file
    appears (a local tile folder appears whole or not at all). FileExistsError when either exists,
    unless ``overwrite``.
    """
    location = os.fspath(destination)
    if not location.endswith(DZI_SUFFIX):
        raise ValueError(f"a Deep Zoom image is named NAME{DZI_SUFFIX}, not {location}")
    image = image_windows(source)
    rows, columns, channels = image.shape
    check_tile_format(tile_format, channels)
    layout = DeepZoomLayout(rows, columns, tile_size, overlap)
    fs, path = filesystem(location)
    if fs.exists(path) and not overwrite:
        raise FileExistsError(
            f"{location} already exists; pass overwrite=True (tavok export --overwrite) to replace it"
        )
    pyramid = Pyramid(rows, columns, 2 * tile_size, layout.levels, 1, margin=overlap)
    workers, in_flight = task_workers(image, pyramid, threads, None, memory_budget)
    options = dict(storage_options or {})
    scratch_folder = None if is_url(location) else os.path.dirname(os.path.abspath(location))
    shapes = {
        halvings: layout.level_shape(layout.levels - 1 - halvings) for halvings in range(1, layout.levels)
    }
    with (
        folder_output(files_folder(location), options, overwrite) as target,
        tempfile.TemporaryDirectory(prefix=".tavok-levels-", dir=scratch_folder) as scratch,
    ):
        tiles = TileFolder(target, options, tile_format, quality)
        tiles.make_levels(layout.levels)
        files = LevelFiles(scratch, shapes, channels, pyramid.chunk)
        try:
            sink = _DeepZoomLevels(layout, tiles, files)
            build_pyramid(image, pyramid, sink, None, workers, in_flight)
            for _ in in_order(_cut, ((sink, *block) for block in sink.blocks()), None, workers, in_flight):
                pass
        finally:
            files.close()
    write_atomically(fs, path, layout.xml(tile_format).encode())
    return Exported(location, tuple(layout.level_shape(level) for level in reversed(range(layout.levels))))
