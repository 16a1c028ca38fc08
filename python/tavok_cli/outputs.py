"""Pictures written from a tree: a window of its rendering or its block map, a strip at a time,
after checking that the picture is not larger than the user allows."""

import argparse
import os
import sys
from typing import Iterable, Iterator, Optional

from tavok_cli.errors import CliError
from tavok_cli.options import pixel_limit
from tavok_cli.progress import ProgressBar
from tavok_tools.drawing.blockmap import block_map_strips
from tavok_tools.drawing.map_scale import default_map_scale_of
from tavok_tools.drawing.rendering import STRIP_BYTES, render_strips
from tavok_tools.drawing.sources import Drawable, channels_of
from tavok_tools.files.images import Pixels, write_image_strips
from tavok_tools.large.lazy_files import LazyBlockFile
from tavok_tools.trees.canvas import Window

# As image libraries refuse decompression bombs: a block file of a few bytes can claim a canvas
# of billions of pixels. 2^28 pixels is a picture of 16384 x 16384.
DEFAULT_MAX_PIXELS = 1 << 28
# Pictures of up to this many rows are written too fast for a progress bar to help.
_ROWS_WITHOUT_PROGRESS = 4096


def add_max_pixels_option(parser: argparse.ArgumentParser, refused: str = "write a picture") -> None:
    parser.add_argument(
        "--max-pixels",
        type=pixel_limit,
        default=DEFAULT_MAX_PIXELS,
        metavar="N",
        help=f"refuse to {refused} of more than N pixels (default: %(default)s, 16384 x 16384)",
    )


def check_pixel_limit(rows: int, columns: int, limit: int) -> None:
    """Refuses a picture above the limit, and an empty one, which no image file can hold."""
    pixels = rows * columns
    if pixels == 0:
        raise CliError(f"the picture would be {columns}x{rows}: there is nothing to write")
    if pixels > limit:
        raise CliError(
            f"the picture would be {columns}x{rows} = {pixels} pixels, more than the limit of {limit}; "
            f"pass --max-pixels {pixels} to write it anyway"
        )


def _with_progress(strips: Iterable[Pixels], rows: int) -> Iterator[Pixels]:
    """The strips as they are made, with a bar of the rows done on a terminal when they are
    many enough for the wait to show."""
    bar = ProgressBar(rows, enabled=sys.stderr.isatty() and rows > _ROWS_WITHOUT_PROGRESS)
    bar.start()
    try:
        for strip in strips:
            yield strip
            bar.advance(strip.shape[0])
    finally:
        bar.finish()


def _write_picture(path: str, rows: int, columns: int, channels: int, strips: Iterable[Pixels]) -> None:
    """Writes the picture, creating its folder as encode -o does."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    write_image_strips(path, rows, columns, channels, _with_progress(strips, rows))


def write_rendering(tree: Drawable, window: Window, path: str, limit: int) -> None:
    check_pixel_limit(window.rows, window.columns, limit)
    channels = channels_of(tree)
    _write_picture(path, window.rows, window.columns, channels, render_strips(tree, window, channels))


def overview_window(window: Window, step: int) -> Window:
    """The pixels of the overview shrunk by step that cover a window of the canvas."""
    top, left = window.top // step, window.left // step
    bottom, right = -(-(window.top + window.rows) // step), -(-(window.left + window.columns) // step)
    return Window(top, left, bottom - top, right - left)


def _overview_strips(block_file: LazyBlockFile, step: int, window: Window) -> Iterator[Pixels]:
    rows = max(1, STRIP_BYTES // max(1, window.columns * block_file.channels))
    for offset in range(0, window.rows, rows):
        height = min(rows, window.rows - offset)
        yield block_file.overview(step, window.top + offset, window.left, height, window.columns)


def write_overview(block_file: LazyBlockFile, step: int, window: Window, path: str, limit: int) -> None:
    """The overview shrunk by step of the canvas's window, a strip at a time."""
    cells = overview_window(window, step)
    check_pixel_limit(cells.rows, cells.columns, limit)
    _write_picture(
        path, cells.rows, cells.columns, block_file.channels, _overview_strips(block_file, step, cells)
    )


def write_block_map(tree: Drawable, window: Window, scale: Optional[int], path: str, limit: int) -> None:
    """The block map of a window, enlarged ``scale`` times (by default as the toolkit's is)."""
    if scale is None:
        scale = default_map_scale_of(tree, window)
    rows, columns = window.rows * scale, window.columns * scale
    check_pixel_limit(rows, columns, limit)
    _write_picture(path, rows, columns, 3, block_map_strips(tree, window, scale))
