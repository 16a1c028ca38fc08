"""tavok decode: a block file back to an image."""

import argparse
import os
from typing import Optional, Tuple

from tavok_cli.canvas import CANVAS_HELP
from tavok_cli.errors import CliError, describe_error
from tavok_cli.notes import print_unnamed_image
from tavok_cli.options import positive_int
from tavok_cli.outputs import add_max_pixels_option, write_overview, write_rendering
from tavok_cli.overwrites import refuse_overwriting_inputs
from tavok_cli.plans.decode import plan_decode
from tavok_cli.trees import open_tree
from tavok_cli.window import WINDOW_HELP, add_window_options, chosen_window
from tavok_tools.batch.manifest import MANIFEST_NAME, find_row, read_manifest
from tavok_tools.files.images import image_format


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "decode",
        help="render a block file into an image",
        description=(
            "Render the tree of a block file and write it as an image (the format follows OUT's "
            "extension; PNG keeps every byte). " + CANVAS_HELP + " A block file written by tavok "
            "names its image's size, and the image is taken back out of the canvas; for a block "
            "file that does not, give --crop with the original width and height, or --manifest with "
            "the manifest.csv of the batch that wrote it. " + WINDOW_HELP + " The tree is not loaded: "
            "only the parts of the file under the window are read."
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
    parser.add_argument(
        "--step",
        type=positive_int,
        default=1,
        metavar="N",
        help="write the overview shrunk N times instead: each pixel the mean of N x N canvas pixels "
        "(those on the canvas at its right and bottom edges), rounded half up; with --crop, --window "
        "or a known image, the overview's pixels that cover them (default: %(default)s)",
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
    plan = plan_decode(args)
    refuse_overwriting_inputs([("OUT", plan.output)], [plan.block_file, *filter(None, [plan.manifest])])
    image_format(plan.output)
    crop: Optional[Tuple[int, int]] = plan.window.crop
    if plan.manifest is not None:
        crop = original_size(plan.manifest, plan.block_file)
    block_file = open_tree(plan.block_file)
    trailer = block_file.trailer
    image = None if trailer is None else (trailer.rows, trailer.columns)
    window = chosen_window(block_file, plan.window, image, crop)
    if plan.step > 1:
        write_overview(block_file, plan.step, window, plan.output, plan.max_pixels)
    else:
        write_rendering(block_file, window, plan.output, plan.max_pixels)
    # Once the output is written: a refused one is reported on the one line of its error.
    if image is None and crop is None and plan.window.window is None and not plan.window.canvas:
        print_unnamed_image(plan.prog, plan.block_file, block_file.resolution())
    return 0
