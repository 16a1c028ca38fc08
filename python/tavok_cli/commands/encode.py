"""tavok encode: images to block files."""

import argparse
import contextlib
import os
from typing import Iterator, Union

from tavok_cli.commands import encode_batch
from tavok_cli.commands.encode_streamed import encode_streamed
from tavok_cli.notes import print_conversion
from tavok_cli.options import add_stream_options, add_tree_options, positive_int
from tavok_cli.outputs import add_max_pixels_option, write_block_map
from tavok_cli.overwrites import refuse_overwriting_inputs
from tavok_cli.plans.encode import EncodeMode, EncodePlan, plan_encode
from tavok_cli.printable import printable
from tavok_cli.trees import BLOCK_FILE_SUFFIX, encode_image, save_tree
from tavok_tools.batch.manifest import MANIFEST_NAME, ManifestRow
from tavok_tools.batch.one_image import ImageReport
from tavok_tools.files.errors import out_of_memory
from tavok_tools.files.images import require_pillow
from tavok_tools.large.large_images import EncodedFile
from tavok_tools.trees.block_files import COMPRESSED_SUFFIX
from tavok_tools.trees.canvas import image_window
from tavok_tools.trees.encoding import Encoded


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
            "size. An image of more pixels than --stream-above, a Zarr store and a tiled TIFF may be "
            "encoded by streaming construction (see below)."
        ),
        usage="%(prog)s [options] IMAGE OUT\n       %(prog)s [options] -o DIR IMAGE [IMAGE ...]",
        epilog=(
            "examples:\n\n"
            "  tavok encode photo.jpg photo.bim --map photo-map.png\n"
            "  tavok encode -j 2 -o out/ *.png\n"
            "  tavok encode --stream scan.zarr scan.bim"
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
        help="show a progress bar on standard error, counting the images, or the pieces of a streamed "
        "image (default: when it is a terminal and there are several images or pieces)",
    )
    parser.add_argument(
        "--compress",
        action="store_true",
        help=f"write compressed block files (NAME{COMPRESSED_SUFFIX} with -o DIR), as an OUT named "
        f"*{COMPRESSED_SUFFIX} is written: the same tree in frames compressed on every CPU, which "
        "every command reads as it reads a plain block file",
    )
    add_max_pixels_option(parser, "read an image or write a block map")
    encode_batch.add_arguments(parser)
    add_stream_options(parser)
    add_tree_options(parser)
    parser.set_defaults(run=run, prog=parser.prog)


def _file_bytes(plan: EncodePlan, encoded: Union[Encoded, EncodedFile]) -> int:
    """The size of the block file written: a tree's compressed file is measured where it lies."""
    if plan.compress and isinstance(encoded, Encoded):
        return os.path.getsize(plan.output)
    return encoded.file_bytes


def _print_result(plan: EncodePlan, encoded: Union[Encoded, EncodedFile]) -> None:
    rows, columns, channels = encoded.shape
    nodes = encoded.stats["nodes"]
    source = plan.sources[0]
    row = ManifestRow(
        source,
        plan.output,
        columns,
        rows,
        channels,
        encoded.pixels_per_block,
        encoded.blocks_per_block,
        encoded.color_threshold,
        _file_bytes(plan, encoded),
        encoded.psnr,
        encoded.seconds,
    )
    print_conversion(plan.prog, source, plan.conversion)
    report = ImageReport(row, plan.conversion, nodes["constant"], nodes["pixel"])
    print(printable(encode_batch.result_line(report)))


def _encode_single(plan: EncodePlan) -> None:
    """IMAGE OUT: one block file, and the block map with --map."""
    if plan.mode is EncodeMode.STREAMED:
        encoded: Union[Encoded, EncodedFile] = encode_streamed(plan)
    else:
        with out_of_memory(f"encoding {plan.sources[0]}", "try --stream or a smaller image"):
            encoded = encode_image(plan.image, plan.tree)
            save_tree(encoded.tree, plan.output, encoded.trailer, plan.compress)
            if plan.map is not None:
                rows, columns = plan.image.shape[:2]
                window = image_window(encoded.tree, rows, columns)
                write_block_map(encoded.tree, window, None, plan.map, plan.max_pixels)
    _print_result(plan, encoded)


@contextlib.contextmanager
def _pixel_limit_instead_of_pillows() -> Iterator[None]:
    """--max-pixels, checked on each image's header, replaces Pillow's own limit, which would
    warn about or refuse images that it allows."""
    require_pillow()
    from PIL import Image

    pillow_limit = Image.MAX_IMAGE_PIXELS
    Image.MAX_IMAGE_PIXELS = None
    try:
        yield
    finally:
        Image.MAX_IMAGE_PIXELS = pillow_limit


def run(args: argparse.Namespace) -> int:
    with _pixel_limit_instead_of_pillows():
        plan = plan_encode(args)
        if plan.mode is not EncodeMode.BATCH:
            refuse_overwriting_inputs([("OUT", plan.output), ("--map", plan.map)], plan.sources)
        if plan.mode is EncodeMode.BATCH:
            return encode_batch.run(plan)
        _encode_single(plan)
        return 0
