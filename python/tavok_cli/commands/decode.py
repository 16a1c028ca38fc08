"""tavok decode: a block file back to an image."""

import argparse

from tavok_cli.canvas import CANVAS_HELP, centred_crop
from tavok_cli.images import image_format, write_image
from tavok_cli.options import image_size
from tavok_cli.trees import load_tree


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "decode",
        help="render a block file into an image",
        description=(
            "Render the tree of a block file and write it as an image (the format follows OUT's "
            "extension; PNG keeps every byte). " + CANVAS_HELP + " Give --crop with the "
            "original width and height to take the image back out of the canvas."
        ),
    )
    parser.add_argument("block_file", metavar="BLOCKFILE", help="block file to render")
    parser.add_argument("output", metavar="OUT", help="image to write, such as out.png")
    parser.add_argument(
        "--crop",
        type=image_size,
        metavar="WxH",
        help="write only the centred WIDTH x HEIGHT image instead of the whole square canvas",
    )
    parser.set_defaults(run=run, prog=parser.prog)


def run(args: argparse.Namespace) -> int:
    image_format(args.output)
    canvas = load_tree(args.block_file).to_numpy()
    if args.crop is not None:
        canvas = centred_crop(canvas, *args.crop)
    write_image(canvas, args.output)
    return 0
