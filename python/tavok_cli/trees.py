"""Building, saving and loading trees, with the failures of the module turned into plain messages."""

import numpy as np
import tavok
import tavok_tools
from tavok_tools.atomic import atomic_output

from tavok_cli.errors import CliError, describe_error
from tavok_cli.options import TreeOptions

BLOCK_FILE_SUFFIX = ".bim"


def encode_image(pixels: np.ndarray, options: TreeOptions) -> tavok_tools.Encoded:
    try:
        return tavok_tools.encode(pixels, options.pixels_per_block, options.blocks_per_block, options.threshold)
    except ValueError as error:
        raise CliError(f"cannot build the tree: {error}") from None


def save_tree(tree: tavok.bim, path: str) -> None:
    """Writes the block file; it appears complete or not at all."""
    try:
        with atomic_output(path) as temporary:
            tree.save(temporary)
    except (OSError, RuntimeError) as error:
        raise CliError(f"cannot write {path}: {describe_error(error)}") from None


def load_tree(path: str) -> tavok.bim:
    try:
        return tavok.load(path)
    except RuntimeError as error:
        raise CliError(describe_error(error)) from None
