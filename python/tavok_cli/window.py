"""The part of the canvas a command draws: the whole canvas, the centred image, or a given window."""

import argparse
from typing import Optional, Tuple

import tavok
from tavok_tools.canvas import Window
from tavok_tools.rendering import window_of

from tavok_cli.errors import CliError
from tavok_cli.options import image_size, window_geometry

WINDOW_HELP = (
    "Only the leaves that overlap the window are rendered, so a window of a huge canvas costs "
    "what the window costs."
)


def add_window_options(parser: argparse.ArgumentParser) -> "argparse._MutuallyExclusiveGroup":
    group = parser.add_mutually_exclusive_group()
    group.add_argument(
        "--crop",
        type=image_size,
        metavar="WxH",
        help="only the centred WIDTH x HEIGHT image, such as the original image, instead of the whole canvas",
    )
    group.add_argument(
        "--window",
        type=window_geometry,
        metavar="WxH+X+Y",
        help="only the WIDTH x HEIGHT window whose top-left pixel is at column X, row Y of the canvas",
    )
    return group


def chosen_window(
    tree: tavok.bim,
    crop: Optional[Tuple[int, int]] = None,
    geometry: Optional[Tuple[int, int, int, int]] = None,
) -> Window:
    try:
        if crop is not None:
            width, height = crop
            return window_of(tree, height, width)
        if geometry is not None:
            width, height, left, top = geometry
            return window_of(tree, height, width, top, left)
        return window_of(tree)
    except ValueError as error:
        raise CliError(str(error)) from None
