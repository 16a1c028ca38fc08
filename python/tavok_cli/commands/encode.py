"""tavok encode: images to block files."""

import argparse
import contextlib
from typing import Any, Iterator, Optional, Tuple, Union

from tavok_cli import chunked_inputs
from tavok_cli.commands import encode_batch
from tavok_cli.commands.encode_streamed import encode_streamed
from tavok_cli.errors import CliError
from tavok_cli.notes import print_conversion
from tavok_cli.options import (
    DEFAULT_STREAM_ABOVE,
    add_stream_options,
    add_tree_options,
    positive_int,
    tree_options,
)
from tavok_cli.outputs import add_max_pixels_option, check_pixel_limit, write_block_map
from tavok_cli.printable import printable
from tavok_cli.trees import BLOCK_FILE_SUFFIX, encode_image, save_tree
from tavok_tools.batch.jobs import ImageReport
from tavok_tools.batch.manifest import MANIFEST_NAME, ManifestRow
from tavok_tools.files.images import image_format, is_image_file, read_image
from tavok_tools.files.storage import is_url
from tavok_tools.large.large_images import EncodedFile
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
    add_max_pixels_option(parser, "read an image or write a block map")
    encode_batch.add_arguments(parser)
    add_stream_options(parser)
    add_tree_options(parser)
    parser.set_defaults(run=run, prog=parser.prog)


def _streamed(args: argparse.Namespace, rows: int, columns: int) -> bool:
    """Whether an image is encoded by streaming construction rather than whole."""
    above = DEFAULT_STREAM_ABOVE if args.stream_above is None else args.stream_above
    return args.stream or args.dask is not None or rows * columns > above


def _chunked_source(args: argparse.Namespace, location: str) -> Optional[Any]:
    """The store of a Zarr IMAGE, or of a TIFF when tifffile can read it, or asked to; None for
    an image that is read whole as before."""
    if chunked_inputs.is_store(location):
        return chunked_inputs.open_chunked(location)
    wanted = args.stream or args.dask is not None or chunked_inputs.has_tifffile()
    if chunked_inputs.is_tiff(location) and wanted:
        return chunked_inputs.open_chunked(location)
    return None


def _image(args: argparse.Namespace, source: str) -> Tuple[Any, Optional[str], bool]:
    """The image to encode: its store when it is streamed from one, otherwise its pixels in
    memory; the note on its conversion; and whether it is streamed."""
    store = _chunked_source(args, source)
    if store is not None and (chunked_inputs.is_store(source) or _streamed(args, *store.shape[:2])):
        rows, columns, _ = chunked_inputs.check_image(source, store)
        if _streamed(args, rows, columns):
            return store, None, True
        return chunked_inputs.read_whole(source, store), None, False
    # A TIFF small enough is read whole, as before, with the conversions of other images.
    image = read_image(source, max_pixels=args.max_pixels)
    return image.pixels, image.conversion, _streamed(args, *image.pixels.shape[:2])


def _print_result(
    args: argparse.Namespace,
    source: str,
    output: str,
    encoded: Union[Encoded, EncodedFile],
    conversion: Optional[str],
) -> None:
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
    print_conversion(args.prog, source, conversion)
    print(
        printable(encode_batch.result_line(ImageReport(row, conversion, nodes["constant"], nodes["pixel"])))
    )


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
    pixels, conversion, streamed = _image(args, source)
    rows, columns = pixels.shape[:2]
    if args.map is not None:
        # Refused before the block file is written, so that a refusal leaves no output at all.
        check_pixel_limit(rows, columns, args.max_pixels)
    if streamed:
        encoded: Union[Encoded, EncodedFile] = encode_streamed(args, source, pixels, output)
    else:
        encoded = encode_image(pixels, tree_options(args))
        save_tree(encoded.tree, output, encoded.trailer)
        if args.map is not None:
            write_block_map(
                encoded.tree, image_window(encoded.tree, rows, columns), 1, args.map, args.max_pixels
            )
    _print_result(args, source, output, encoded, conversion)


def _single_image(args: argparse.Namespace) -> bool:
    """Whether the command line names one image to stream into one block file: then --dask and
    URLs serve its pieces, not a batch."""
    if args.output_dir is not None or len(args.inputs) != 2:
        return False
    source = args.inputs[0]
    local_tiff = chunked_inputs.is_tiff(source) and not is_url(source)
    return args.stream or chunked_inputs.is_store(source) or local_tiff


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
        if _single_image(args) or not encode_batch.wanted(args):
            _encode_single(args)
            return 0
        if args.stream or args.stream_above is not None or any(map(chunked_inputs.is_zarr, args.inputs)):
            raise CliError(
                "Zarr stores, --stream and --stream-above work with a single IMAGE and OUT, not with -o"
            )
        return encode_batch.run(args)
