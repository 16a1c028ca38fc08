"""Building a tree from an image, with its statistics and its error, and nothing rendered."""

from __future__ import annotations

import dataclasses
import time
from typing import TYPE_CHECKING, Tuple

import numpy as np
import numpy.typing as npt

import tavok
from tavok_tools import _native
from tavok_tools.files.errors import out_of_memory
from tavok_tools.trees.arguments import check_tree_parameters, image_pixels
from tavok_tools.trees.block_files import IMAGE_TRAILER_BYTES, ImageTrailer, PathLike, save
from tavok_tools.trees.canvas import image_window

if TYPE_CHECKING:
    from tavok_tools._native import _SquaredError as SquaredError
    from tavok_tools._native import _TreeStats as TreeStats

DEFAULT_PIXELS_PER_BLOCK = 4
DEFAULT_BLOCKS_PER_BLOCK = 2
DEFAULT_COLOR_THRESHOLD = 0.1


@dataclasses.dataclass(frozen=True)
class Encoded:
    """A tree built from an image, and what it costs.

    Attributes
    ----------
    tree : tavok.bim
        The tree; ``tree.save(path)`` writes its block file.
    shape : tuple of int
        (rows, columns, channels) of the image it was built from: what :func:`decode` needs to
        give the image back.
    stats : TreeStats
        Nodes and bytes of each kind, depth and the size of the tree's block file without an
        image trailer (``stats["file_bytes"]``); :attr:`file_bytes` counts the trailer too.
    error : SquaredError
        The tree's rendering against the image, per channel and overall, PSNR included.
    seconds : float
        Wall time of building the tree.
    pixels_per_block, blocks_per_block, color_threshold
        The parameters it was built with, the threshold as the tree sees it (single precision).
    exact : bool
        Whether it was built exactly: every block is one colour of the image, and decoding gives
        back every pixel.
    """

    tree: tavok.bim
    shape: Tuple[int, int, int]
    stats: TreeStats
    error: SquaredError
    seconds: float
    pixels_per_block: int
    blocks_per_block: int
    color_threshold: float
    exact: bool = False

    @property
    def trailer(self) -> ImageTrailer:
        """The image trailer that its block file carries: the image's size and how it was built."""
        rows, columns, _ = self.shape
        return ImageTrailer(rows, columns, 0.0 if self.exact else self.color_threshold, self.exact)

    @property
    def file_bytes(self) -> int:
        """The size of the block file that :meth:`save` writes, image trailer included."""
        return self.stats["file_bytes"] + IMAGE_TRAILER_BYTES

    def save(self, path: PathLike, threads: int = 0, compress: bool = False) -> None:
        """Write the block file of the tree with its image trailer, atomically; with
        ``compress``, its compressed block file."""
        save(self.tree, path, self.trailer, threads, compress)

    @property
    def psnr(self) -> float:
        """PSNR in dB over every channel; infinite when the tree holds the image exactly."""
        return self.error["psnr_total"]


def encode(
    pixels: npt.NDArray[np.uint8],
    pixels_per_block: int = DEFAULT_PIXELS_PER_BLOCK,
    blocks_per_block: int = DEFAULT_BLOCKS_PER_BLOCK,
    color_threshold: float = DEFAULT_COLOR_THRESHOLD,
    threads: int = 0,
    exact: bool = False,
) -> Encoded:
    """Build the tree of an image and measure it, without saving or rendering anything.

    Parameters
    ----------
    pixels : numpy.ndarray
        uint8 array (rows, columns, channels), read in place through its strides; a 2-D array
        (rows, columns) is one channel of grey.
    pixels_per_block, blocks_per_block, color_threshold
        The tree parameters, as for ``tavok.bim``: whole numbers of at least 1 and a threshold of
        0 or more, checked before the tree is built.
    threads : int
        Threads for the build (0: every CPU the process may use); the tree is the same whatever
        the count.
    exact : bool
        Build losslessly: a region stays one block only when all its pixels are identical in
        every channel, so decoding gives back every pixel. ``color_threshold`` is then unused.

    Returns
    -------
    Encoded

    Raises
    ------
    TypeError
        When ``pixels`` is not a uint8 array (the message says how to convert a float image), or
        a parameter is not a number of its kind.
    ValueError
        When the parameters cannot make a tree; the message names the argument.
    MemoryError
        When the tree does not fit in memory; the message says so and names encode_large.

    Examples
    --------
    >>> import numpy as np
    >>> image = np.full((30, 50, 3), 90, np.uint8)
    >>> encoded = encode(image, 4, 2, 0.1)
    >>> encoded.tree.resolution(), encoded.stats["file_bytes"] < image.nbytes, encoded.psnr
    (64, True, inf)
    """
    pixels = image_pixels(pixels)
    check_tree_parameters(pixels_per_block, blocks_per_block, color_threshold)
    rows, columns, channels = pixels.shape
    started = time.perf_counter()
    with out_of_memory(
        f"building the tree of a {columns}x{rows}x{channels} image",
        "encode_large builds it piece by piece in bounded memory",
    ):
        tree = _native.build(
            pixels,
            pixels_per_block,
            blocks_per_block,
            color_threshold,
            threads=threads,
            exact=exact,
        )
    seconds = time.perf_counter() - started
    window = image_window(tree, rows, columns)
    error = _native.squared_error(tree, pixels, window.top, window.left)
    stats = _native.tree_stats(tree)
    return Encoded(
        tree,
        (rows, columns, channels),
        stats,
        error,
        seconds,
        pixels_per_block,
        blocks_per_block,
        0.0 if exact else float(np.float32(color_threshold)),
        exact,
    )
