"""tavok decode: a block file back to an image."""

import argparse
import os
from typing import Optional, Tuple

from tavok_cli.canvas import CANVAS_HELP
from tavok_cli.errors import CliError, describe_error
from tavok_cli.outputs import add_max_pixels_option, write_rendering
from tavok_cli.trees import load_tree
from tavok_cli.window import WINDOW_HELP, add_window_options, chosen_window
from tavok_tools.images import image_format
from tavok_tools.manifest import MANIFEST_NAME, find_row, read_manifest


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "decode",
        help="render a block file into an image",
        description=(
            "Render the tree of a block file and write it as an image (the format follows OUT's "
            "extension; PNG keeps every byte). " + CANVAS_HELP + " A block file written by tavok "
            "names its image's size, and the image is taken back out of the canvas; for a block "
            "file that does not, give --crop with the original width and height, or --manifest with "
            "the manifest.csv of the batch that wrote it. " + WINDOW_HELP
        ),
    )
    parser.add_argument("block_file", metavar="BLOCKFILE", help="block file to render")
    parser.add_argument("output", metavar="OUT", help="image to write, such as out.png")
    group = add_window_options(parser)
    group.add_argument(
        "--manifest",
        metavar="CSV",
        help=f"take the original size from this {MANIFEST_NAME}, written by tavok encode -o DIR",
    )
    add_max_pixels_option(parser)
    parser.set_defaults(run=run, prog=parser.prog)


def original_size(manifest: str, block_file: str) -> Tuple[int, int]:
    try:
        rows = read_manifest(manifest)
    except OSError as error:
        raise CliError(f"cannot read {manifest}: {describe_error(error)}") from None
    except ValueError as error:
        raise CliError(str(error)) from None
    row = find_row(rows, manifest, block_file)
    if row is None or row.error or row.width is None or row.height is None:
        raise CliError(f"{manifest} has no encoded image whose block file is {os.path.basename(block_file)}")
    return row.width, row.height


def run(args: argparse.Namespace) -> int:
    image_format(args.output)
    crop: Optional[Tuple[int, int]] = args.crop
    if args.manifest is not None:
        crop = original_size(args.manifest, args.block_file)
    tree, trailer = load_tree(args.block_file)
    image = None if trailer is None else (trailer.rows, trailer.columns)
    write_rendering(tree, chosen_window(tree, args, image, crop), args.output, args.max_pixels)
    return 0
