"""What the rendering functions take: a tree, or something that also knows the image it was
built from."""

from __future__ import annotations

import os
from typing import Optional, Tuple, Union

import tavok
from tavok_tools.block_files import BlockFile, PathLike, load_block_file
from tavok_tools.encoding import Encoded

TreeSource = Union[tavok.bim, Encoded, BlockFile, PathLike]


def tree_and_image_size(source: TreeSource) -> Tuple[tavok.bim, Optional[Tuple[int, int]]]:
    """The tree of ``source`` and the (rows, columns) of its image where it is known: an
    :class:`Encoded` knows its image, a block file knows it from its trailer, a bare tree does not."""
    if isinstance(source, tavok.bim):
        return source, None
    if isinstance(source, Encoded):
        return source.tree, source.shape[:2]
    if isinstance(source, (str, os.PathLike)):
        source = load_block_file(source)
    if isinstance(source, BlockFile):
        trailer = source.trailer
        return source.tree, None if trailer is None else (trailer.rows, trailer.columns)
    raise TypeError(
        f"expected a tavok.bim, an Encoded, a BlockFile or the path of a block file, not {type(source).__name__}"
    )
