"""tavok encode: images to block files."""

import argparse
import contextlib
from typing import Iterator

from tavok_cli.commands import encode_batch
from tavok_cli.errors import CliError
from tavok_cli.notes import print_conversion
from tavok_cli.options import add_tree_options, positive_int, tree_options
from tavok_cli.outputs import add_max_pixels_option, check_pixel_limit, write_block_map
from tavok_cli.printable import printable
from tavok_cli.trees import BLOCK_FILE_SUFFIX, encode_image, save_tree
from tavok_tools.batch import ImageReport
from tavok_tools.canvas import image_window
from tavok_tools.images import image_format, is_image_file, read_image
from tavok_tools.manifest import MANIFEST_NAME, ManifestRow


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "encode",
        help="encode images into block files",
        description=(
            "Build the block tree of each image and save it as a block file. Prints one line per "
            "image: the raw image size (width x height x channels bytes), the file size, their "
            "ratio, the number of constant and pixel blocks, and the PSNR of the tree's rendering "
            "against the image's pixels. Grey, grey+alpha, RGB and RGBA images keep 1, 2, 3 and 4 "
            "channels; other modes are converted, and a note on standard error says how: palette "
            "to RGB or RGBA, CMYK to RGB, 16-bit grey scaled from 16 bits (round(value / 257)), "
            "32-bit integer grey kept when its values lie in 0..255, scaled from 16 bits when they "
            "lie in 0..65535 and otherwise stretched from its minimum..maximum to 0..255, "
            "floating-point grey scaled from 0..1, rounded within 0..255 or stretched. With -o "
            f"DIR, {MANIFEST_NAME} in DIR lists every image with its original size, parameters, "
            "file size, PSNR and error, and tavok decode --manifest gives each image back at its "
            "size."
        ),
        usage="%(prog)s [options] IMAGE OUT\n       %(prog)s [options] -o DIR IMAGE [IMAGE ...]",
        epilog=(
            "examples:\n\n"
            "  tavok encode photo.jpg photo.bim --map photo-map.png\n"
            "  tavok encode -j 2 -o out/ *.png"
        ),
    )
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="IMAGE",
        help="image to encode; without -o, the last name is OUT, the block file to write",
    )
    parser.add_argument(
        "-o",
        "--output-dir",
        metavar="DIR",
        help=f"write DIR/NAME{BLOCK_FILE_SUFFIX} for each IMAGE named NAME.ext (DIR is created if needed)",
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=positive_int,
        default=1,
        metavar="N",
        help="with -o, encode N images at once, in threads of this process; the CPUs are shared "
        "out among them (default: 1)",
    )
    parser.add_argument(
        "--map",
        metavar="MAP.png",
        help="also write the block map of the image (a single IMAGE only; see tavok map --help)",
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show a progress bar on standard error "
        "(default: when it is a terminal and there are several images)",
    )
    add_max_pixels_option(parser, "read an image or write a block map")
    encode_batch.add_arguments(parser)
    add_tree_options(parser)
    parser.set_defaults(run=run, prog=parser.prog)


def _encode_single(args: argparse.Namespace) -> None:
    """IMAGE OUT: one block file, and the block map with --map."""
    if len(args.inputs) != 2:
        raise CliError("give IMAGE and OUT, or several images with -o DIR")
    source, output = args.inputs
    if not output.endswith(BLOCK_FILE_SUFFIX) and is_image_file(output):
        # Most likely two images meant for -o: never overwrite the second with a block file.
        raise CliError(f"OUT {output} has the name of an image; to encode several images, give -o DIR")
    if args.map is not None:
        image_format(args.map)
    image = read_image(source, max_pixels=args.max_pixels)
    encoded = encode_image(image.pixels, tree_options(args))
    if args.map is not None:
        # Refused before the block file is written, so that a refusal leaves no output at all.
        rows, columns = encoded.shape[:2]
        check_pixel_limit(rows, columns, args.max_pixels)
    save_tree(encoded.tree, output, encoded.trailer)
    if args.map is not None:
        write_block_map(
            encoded.tree, image_window(encoded.tree, *encoded.shape[:2]), 1, args.map, args.max_pixels
        )
    rows, columns, channels = encoded.shape
    nodes = encoded.stats["nodes"]
    row = ManifestRow(
        source,
        output,
        columns,
        rows,
        channels,
        encoded.pixels_per_block,
        encoded.blocks_per_block,
        encoded.color_threshold,
        encoded.file_bytes,
        encoded.psnr,
        encoded.seconds,
    )
    print_conversion(args.prog, source, image.conversion)
    print(
        printable(
            encode_batch.result_line(ImageReport(row, image.conversion, nodes["constant"], nodes["pixel"]))
        )
    )


@contextlib.contextmanager
def _pixel_limit_instead_of_pillows() -> Iterator[None]:
    """--max-pixels, checked on each image's header, replaces Pillow's own limit, which would
    warn about or refuse images that it allows."""
    from PIL import Image

    pillow_limit = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        yield
    finally:
        Image.MAX_IMAGE_PIXELS = pillow_limit


def run(args: argparse.Namespace) -> int:
    with _pixel_limit_instead_of_pillows():
        if encode_batch.wanted(args):
            return encode_batch.run(args)
        _encode_single(args)
    return 0
