"""Building, saving and loading trees, with the module's failures turned into plain messages."""

import os
import tempfile

import numpy as np

import tavok
from tavok_cli.atomic import atomic_output
from tavok_cli.errors import CliError, describe_error
from tavok_cli.options import TreeOptions

BLOCK_FILE_SUFFIX = ".bim"


def build_tree(image: np.ndarray, options: TreeOptions) -> tavok.bim:
    try:
        return tavok.bim(image, options.pixels_per_block, options.blocks_per_block, options.threshold)
    except ValueError as error:
        raise CliError(f"cannot build the tree: {error}") from None
    except MemoryError:
        raise CliError("cannot build the tree: not enough memory for its canvas") from None


def save_tree(tree: tavok.bim, path: str) -> bytes:
    """Writes the block file atomically and returns its bytes."""
    try:
        with atomic_output(path) as temporary:
            tree.save(temporary)
            with open(temporary, "rb") as file:
                return file.read()
    except (OSError, RuntimeError) as error:
        raise CliError(f"cannot write {path}: {describe_error(error)}") from None


def tree_file_bytes(tree: tavok.bim) -> bytes:
    """The block file of a tree, for reading its structure."""
    with tempfile.TemporaryDirectory(prefix="tavok-") as directory:
        path = os.path.join(directory, "tree" + BLOCK_FILE_SUFFIX)
        tree.save(path)
        with open(path, "rb") as file:
            return file.read()


def load_tree(path: str) -> tavok.bim:
    try:
        return tavok.load(path)
    except RuntimeError as error:
        raise CliError(describe_error(error)) from None
    except MemoryError:
        raise CliError(f"cannot load {path}: not enough memory") from None
