"""Pictures written from a tree: a window of its rendering or its block map, a strip at a time,
after checking that the picture is not larger than the user allows."""

import argparse
import os
import sys
from typing import Iterable, Iterator

import tavok
from tavok_cli.errors import CliError
from tavok_cli.options import positive_int
from tavok_cli.progress import ProgressBar
from tavok_tools import _native
from tavok_tools.blockmap import block_map_strips
from tavok_tools.canvas import Window
from tavok_tools.images import Pixels, write_image_strips
from tavok_tools.rendering import render_strips

# As image libraries refuse decompression bombs: a block file of a few bytes can claim a canvas
# of billions of pixels. 2^28 pixels is a picture of 16384 x 16384.
DEFAULT_MAX_PIXELS = 1 << 28
# Pictures of up to this many rows are written too fast for a progress bar to help.
_ROWS_WITHOUT_PROGRESS = 4096


def add_max_pixels_option(parser: argparse.ArgumentParser, refused: str = "write a picture") -> None:
    parser.add_argument(
        "--max-pixels",
        type=positive_int,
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


def channels_of(tree: tavok.bim) -> int:
    """The tree's channel count, read from one rendered pixel."""
    return int(_native.render_window(tree, 0, 0, 1, 1).shape[2])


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


def write_rendering(tree: tavok.bim, window: Window, path: str, limit: int) -> None:
    check_pixel_limit(window.rows, window.columns, limit)
    channels = channels_of(tree)
    _write_picture(path, window.rows, window.columns, channels, render_strips(tree, window, channels))


def write_block_map(tree: tavok.bim, window: Window, scale: int, path: str, limit: int) -> None:
    rows, columns = window.rows * scale, window.columns * scale
    check_pixel_limit(rows, columns, limit)
    _write_picture(path, rows, columns, 3, block_map_strips(tree, window, scale))
