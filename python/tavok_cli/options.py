"""Argument types and the three tree parameters shared by the subcommands."""

import argparse
import math
from typing import NamedTuple, Tuple

# Small leaves keep the detail of photos; a threshold of 0.1 keeps them near 40 dB PSNR.
DEFAULT_PIXELS_PER_BLOCK = 4
DEFAULT_BLOCKS_PER_BLOCK = 2
DEFAULT_THRESHOLD = 0.1

_UINT32_MAX = 2**32 - 1

THRESHOLD_HELP = (
    "colour threshold: a block whose pixel intensities spread by no more than this is stored as "
    "one colour. A pixel's intensity is sqrt(sum over channels of (value/255)^2), divided by the "
    "channel count for the top block; the top block's spread never passes 1/sqrt(channels) (1 "
    "for grey, about 0.707, 0.577 and 0.5 for 2, 3 and 4 channels), so any threshold at or above "
    "that gives a single block. At 0 only blocks of one intensity become one colour, which may "
    "still join two colours of equal intensity: --lossless keeps every pixel, and takes no -t "
    f"(default: {DEFAULT_THRESHOLD})"
)


# Above this many pixels (16384 x 16384, 768 MiB in RGB) tavok encode builds by streaming construction.
DEFAULT_STREAM_ABOVE = 2**28


class TreeOptions(NamedTuple):
    pixels_per_block: int
    blocks_per_block: int
    threshold: float
    exact: bool = False


def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def positive_int(text: str) -> int:
    value = _whole_number(text)
    if not 1 <= value <= _UINT32_MAX:
        raise argparse.ArgumentTypeError(f"must lie between 1 and {_UINT32_MAX}: {text}")
    return value


def _whole_number_from(text: str, least: int) -> int:
    value = _whole_number(text)
    if value < least:
        raise argparse.ArgumentTypeError(f"must be {least} or more: {text}")
    return value


def pixel_limit(text: str) -> int:
    """A count of pixels of 1 or more, as large as the user needs: a picture of over 2^32 pixels
    is as writable as any."""
    return _whole_number_from(text, 1)


def pixel_count(text: str) -> int:
    return _whole_number_from(text, 0)


def non_negative_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a finite number of at least 0: {text}")
    return value


def image_size(text: str) -> Tuple[int, int]:
    """'WIDTHxHEIGHT', both positive."""
    parts = text.lower().split("x")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, such as 640x480: {text!r}")
    try:
        width, height = (positive_int(part) for part in parts)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"expected two positive whole numbers, such as 640x480: {text!r}"
        ) from None
    return width, height


def window_geometry(text: str) -> Tuple[int, int, int, int]:
    """'WIDTHxHEIGHT+LEFT+TOP' in canvas pixels, as (width, height, left, top)."""
    size, plus, rest = text.partition("+")
    left, plus_again, top = rest.partition("+")
    if not plus or not plus_again:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT+LEFT+TOP, such as 640x480+100+0: {text!r}")
    width, height = image_size(size)
    if not (left.isdigit() and top.isdigit()):
        raise argparse.ArgumentTypeError(f"expected whole numbers for LEFT and TOP: {text!r}")
    return width, height, int(left), int(top)


def add_stream_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "streaming construction",
        "A large image is encoded piece by piece, read from its store as each piece needs it, "
        "with the bytes of the one-piece build: neither the image nor its tree is held whole. "
        "IMAGE may then also be a Zarr store (NAME.zarr, a folder or a URL) or a tiled TIFF; they "
        'need the large extra (pip install ".[large]" in a checkout). With a single IMAGE and OUT only.',
    )
    group.add_argument(
        "--stream",
        action="store_true",
        help="encode IMAGE by streaming construction whatever its size",
    )
    group.add_argument(
        "--stream-above",
        type=pixel_count,
        default=None,
        metavar="N",
        help="encode IMAGE by streaming construction when it has more than N pixels "
        f"(default: {DEFAULT_STREAM_ABOVE}, which is 16384 x 16384)",
    )


def add_tree_options(parser: argparse.ArgumentParser, with_threshold: bool = True) -> None:
    group = parser.add_argument_group("tree parameters")
    group.add_argument(
        "-p",
        "--pixels-per-block",
        type=positive_int,
        default=DEFAULT_PIXELS_PER_BLOCK,
        metavar="N",
        help="side of the smallest blocks, which keep their pixels (default: %(default)s)",
    )
    group.add_argument(
        "-b",
        "--blocks-per-block",
        type=positive_int,
        default=DEFAULT_BLOCKS_PER_BLOCK,
        metavar="N",
        help="a block that is not flat enough splits into N x N blocks (default: %(default)s)",
    )
    if with_threshold:
        group.add_argument(
            "-t",
            "--threshold",
            type=non_negative_float,
            default=None,
            metavar="T",
            help=THRESHOLD_HELP,
        )
        group.add_argument(
            "--lossless",
            action="store_true",
            help="keep a block as one colour only when all its pixels are identical, so that decoding "
            "gives back every pixel (the threshold is then unused)",
        )
