"""tavok map: a picture of how the tree cut an image into blocks."""

import argparse
from typing import List, Tuple

import numpy as np

from tavok_cli import blockfile
from tavok_cli.blockmap import draw_block_map
from tavok_cli.errors import CliError
from tavok_cli.images import image_format, is_image_file, read_image, write_image
from tavok_cli.options import add_tree_options, positive_int, tree_options
from tavok_cli.trees import BLOCK_FILE_SUFFIX, build_tree, load_tree, tree_file_bytes

# Enough for a map of a large photo at a scale of a few times.
_MAX_MAP_SIDE = 32768


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "map",
        help="draw the outline of every block over the rendered image",
        description=(
            "Render the tree and draw a one-pixel outline just inside the border of every leaf: "
            "blue for constant blocks (one colour), orange for pixel blocks (kept pixels), white "
            "for empty blocks. The map shows the whole square canvas, margins included, in RGB "
            "(grey is repeated, alpha dropped), enlarged --scale times. INPUT is a block file "
            f"(a name ending in {BLOCK_FILE_SUFFIX}, or any file that Pillow does not recognise as an "
            "image) or an image, "
            "which is first built into a tree with the tree parameters below."
        ),
    )
    parser.add_argument("input", metavar="INPUT", help="image or block file")
    parser.add_argument("output", metavar="OUT", help="picture to write, such as map.png")
    parser.add_argument(
        "-s",
        "--scale",
        type=positive_int,
        default=1,
        metavar="N",
        help="enlarge N times (default: %(default)s)",
    )
    add_tree_options(parser)
    parser.set_defaults(run=run, prog=parser.prog)


def tree_and_leaves(args: argparse.Namespace) -> Tuple[np.ndarray, List[blockfile.Record]]:
    if args.input.endswith(BLOCK_FILE_SUFFIX) or not is_image_file(args.input):
        data = blockfile.read_file(args.input)
        leaves = blockfile.leaves(data, args.input)
        return load_tree(args.input).to_numpy(), leaves
    tree = build_tree(read_image(args.input), tree_options(args))
    return tree.to_numpy(), blockfile.leaves(tree_file_bytes(tree), args.input)


def run(args: argparse.Namespace) -> int:
    image_format(args.output)
    canvas, leaves = tree_and_leaves(args)
    side = canvas.shape[0] * args.scale
    if side > _MAX_MAP_SIDE:
        raise CliError(f"a map of side {side} is too large; lower --scale")
    write_image(draw_block_map(canvas, leaves, args.scale), args.output)
    return 0
