"""The part of the canvas a command draws: the whole canvas, the centred image, or a given window."""

import argparse
from typing import Optional, Tuple

from tavok_cli.errors import CliError
from tavok_cli.options import image_size, window_geometry
from tavok_cli.plans.window_choice import WindowChoice
from tavok_tools.drawing.rendering import window_of
from tavok_tools.drawing.sources import Drawable
from tavok_tools.trees.canvas import Window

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
        "--canvas",
        action="store_true",
        help="the whole square canvas, margins included; the default only when the image's size is "
        "unknown (a block file without an image trailer)",
    )
    group.add_argument(
        "--window",
        type=window_geometry,
        metavar="WxH+X+Y",
        help="only the WIDTH x HEIGHT window whose top-left pixel is at column X, row Y of the canvas",
    )
    return group


def chosen_window(
    tree: Drawable,
    choice: WindowChoice,
    image: Optional[Tuple[int, int]] = None,
    crop: Optional[Tuple[int, int]] = None,
) -> Window:
    """The window that --crop (or ``crop`` in its place), --window or --canvas ask for; by
    default the image of (rows, columns) ``image`` when it is known, else the whole canvas."""
    crop = choice.crop if crop is None else crop
    try:
        if crop is not None:
            width, height = crop
            return window_of(tree, height, width)
        if choice.window is not None:
            width, height, left, top = choice.window
            return window_of(tree, height, width, top, left)
        if image is not None and not choice.canvas:
            return window_of(tree, *image)
        return window_of(tree)
    except ValueError as error:
        raise CliError(str(error)) from None
