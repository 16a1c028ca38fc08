"""Building, saving and loading trees, with the failures of the module turned into plain messages."""

import os
from typing import Optional

import numpy as np

import tavok
from tavok_cli.errors import CliError, describe_error
from tavok_cli.options import TreeOptions
from tavok_tools.files.atomic import atomic_output
from tavok_tools.files.images import is_image_file
from tavok_tools.large.lazy_files import LazyBlockFile, open_block_file
from tavok_tools.trees.block_files import ImageTrailer, save
from tavok_tools.trees.encoding import Encoded, encode

BLOCK_FILE_SUFFIX = ".bim"


def is_block_file(location: str) -> bool:
    """Whether an input is read as a block file: a name ending in .bim, or any file that Pillow
    does not recognise as an image."""
    return location.endswith(BLOCK_FILE_SUFFIX) or not is_image_file(location)


def encode_image(pixels: np.ndarray, options: TreeOptions) -> Encoded:
    try:
        return encode(
            pixels, options.pixels_per_block, options.blocks_per_block, options.threshold, exact=options.exact
        )
    except ValueError as error:
        raise CliError(f"cannot build the tree: {error}") from None


def save_tree(
    tree: tavok.bim, path: str, trailer: Optional[ImageTrailer] = None, compress: bool = False
) -> None:
    """Writes the block file, with the image trailer when given, compressed when asked, creating
    its folder as encode -o does; it appears complete or not at all."""
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with atomic_output(path) as temporary:
            save(tree, temporary, trailer, compress=compress)
    except (OSError, RuntimeError, ValueError) as error:
        raise CliError(f"cannot write {path}: {describe_error(error)}") from None


def open_tree(path: str) -> LazyBlockFile:
    """A block file opened without loading its tree: a window or the statistics of a large file
    cost what they read, not the whole tree. Refused as tavok.load refuses it."""
    try:
        return open_block_file(path)
    except (OSError, RuntimeError) as error:
        raise CliError(describe_error(error)) from None
