"""Building, saving and loading trees, with the failures of the module turned into plain messages."""

import os
from typing import Optional

import numpy as np

import tavok
import tavok_tools
from tavok_cli.errors import CliError, describe_error
from tavok_cli.options import TreeOptions
from tavok_tools.atomic import atomic_output

BLOCK_FILE_SUFFIX = ".bim"


def encode_image(pixels: np.ndarray, options: TreeOptions) -> tavok_tools.Encoded:
    try:
        return tavok_tools.encode(
            pixels, options.pixels_per_block, options.blocks_per_block, options.threshold, exact=options.exact
        )
    except ValueError as error:
        raise CliError(f"cannot build the tree: {error}") from None


def save_tree(tree: tavok.bim, path: str, trailer: Optional[tavok_tools.ImageTrailer] = None) -> None:
    """Writes the block file, with the image trailer when given, creating its folder as encode -o
    does; it appears complete or not at all."""
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with atomic_output(path) as temporary:
            tavok_tools.save(tree, temporary, trailer)
    except (OSError, RuntimeError) as error:
        raise CliError(f"cannot write {path}: {describe_error(error)}") from None


def load_tree(path: str) -> tavok_tools.BlockFile:
    """The tree of a block file and its image trailer, if it has one."""
    try:
        return tavok_tools.load_block_file(path)
    except RuntimeError as error:
        raise CliError(describe_error(error)) from None
