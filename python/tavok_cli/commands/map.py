"""tavok map: a picture of how the tree cut an image into blocks."""

import argparse
import math
from typing import Optional, Tuple

from tavok_cli.notes import print_conversion, print_unnamed_image
from tavok_cli.options import DEFAULT_PIXELS_PER_BLOCK, add_tree_options, positive_int
from tavok_cli.outputs import add_max_pixels_option, write_block_map
from tavok_cli.overwrites import refuse_overwriting_inputs
from tavok_cli.plans.map import MapPlan, plan_map
from tavok_cli.trees import BLOCK_FILE_SUFFIX, encode_image, open_tree
from tavok_cli.window import WINDOW_HELP, add_window_options, chosen_window
from tavok_tools.drawing.map_scale import DEFAULT_MAP_PIXELS, SMALLEST_BLOCK_PIXELS, default_map_scale
from tavok_tools.drawing.sources import Drawable
from tavok_tools.files.images import image_format, read_image

MAP_SIDE = math.isqrt(DEFAULT_MAP_PIXELS)
DEFAULT_SCALE = default_map_scale(DEFAULT_PIXELS_PER_BLOCK, 1, 1)  # of a small image


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "map",
        help="draw the outline of every block over the rendered image",
        description=(
            "Render the tree and draw a one-pixel outline just inside the border of every leaf: "
            "blue for constant blocks (one colour), orange for pixel blocks (kept pixels), white "
            "for empty blocks. The map shows the image (for a block file, when it names its image's "
            "size), or the window that --crop, --window or --canvas choose, in RGB (grey is repeated, alpha dropped), "
            "enlarged --scale times. INPUT is a block file "
            f"(a name ending in {BLOCK_FILE_SUFFIX}, or any file that Pillow does not recognise as an "
            "image) or an image, which is first built into a tree with the tree parameters below. "
            + WINDOW_HELP
        ),
    )
    parser.add_argument("input", metavar="INPUT", help="image or block file")
    parser.add_argument("output", metavar="OUT", help="picture to write, such as map.png")
    parser.add_argument(
        "-s",
        "--scale",
        type=positive_int,
        metavar="N",
        help=(
            "enlarge N times (default: enough for the smallest block a tree can hold, pixels per "
            f"block a side, to be at least {SMALLEST_BLOCK_PIXELS} pixels wide, as long as the map "
            f"stays within {MAP_SIDE} x {MAP_SIDE} pixels: {DEFAULT_SCALE} times for -p {DEFAULT_PIXELS_PER_BLOCK})"
        ),
    )
    add_window_options(parser)
    add_max_pixels_option(parser)
    add_tree_options(parser)
    parser.set_defaults(run=run, prog=parser.prog)


def input_tree(plan: MapPlan) -> Tuple[Drawable, Optional[Tuple[int, int]]]:
    """The tree to draw (a block file is read where it is drawn, not loaded), and the (rows,
    columns) of its image when they are known."""
    if plan.from_block_file:
        block_file = open_tree(plan.input)
        trailer = block_file.trailer
        return block_file, None if trailer is None else (trailer.rows, trailer.columns)
    image = read_image(plan.input)
    print_conversion(plan.prog, plan.input, image.conversion)
    encoded = encode_image(image.pixels, plan.tree)
    return encoded.tree, encoded.shape[:2]


def run(args: argparse.Namespace) -> int:
    plan = plan_map(args)
    refuse_overwriting_inputs([("OUT", plan.output)], [plan.input])
    image_format(plan.output)
    tree, image = input_tree(plan)
    window = chosen_window(tree, plan.window, image)
    write_block_map(tree, window, plan.scale, plan.output, plan.max_pixels)
    # Once the output is written: a refused one is reported on the one line of its error.
    if image is None and plan.window.crop is None and plan.window.window is None and not plan.window.canvas:
        print_unnamed_image(plan.prog, plan.input, tree.resolution())
    return 0
