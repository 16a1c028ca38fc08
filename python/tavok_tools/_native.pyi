"""Native companions of tavok: windows, statistics, in-memory block files and errors of a tree"""

from typing import Optional, Tuple, TypedDict

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

import tavok

# The shapes of the dicts that the functions return; for type checkers only (not importable).

class _NodeCounts(TypedDict):
    internal: int
    constant: int
    pixel: int
    empty: int

class _LeafBytes(TypedDict):
    constant: int
    pixel: int

class _TreeStats(TypedDict):
    resolution: int
    channels: int
    pixels_per_block: int
    blocks_per_block: int
    depth: int
    file_bytes: int
    nodes: _NodeCounts
    bytes: _LeafBytes

class _SquaredError(TypedDict):
    sse: list[int]
    sse_total: int
    pixels: int
    mse: list[float]
    mse_total: float
    psnr: list[float]
    psnr_total: float

class _Leaves(TypedDict):
    kind: npt.NDArray[np.uint8]
    row: npt.NDArray[np.int64]
    column: npt.NDArray[np.int64]
    side: npt.NDArray[np.int64]

def render_window(
    tree: tavok.bim,
    top: int = 0,
    left: int = 0,
    rows: Optional[int] = None,
    columns: Optional[int] = None,
    out: Optional[npt.NDArray[np.uint8]] = None,
) -> npt.NDArray[np.uint8]:
    """Render a window of the tree's canvas, touching only the leaves that overlap it."""

def leaves(
    tree: tavok.bim,
    top: int = 0,
    left: int = 0,
    rows: Optional[int] = None,
    columns: Optional[int] = None,
) -> _Leaves:
    """The leaves whose squares overlap a window of the canvas, in the tree's order."""

def tree_stats(tree: tavok.bim) -> _TreeStats:
    """Statistics of a tree, counted without rendering it."""

def squared_error(
    tree: tavok.bim, image: npt.NDArray[np.uint8], top: int = 0, left: int = 0
) -> _SquaredError:
    """The error of a tree's canvas against an image laid over it, summed in integers."""

_Trailer = Tuple[int, int, float, bool]

def to_bytes(tree: tavok.bim, trailer: Optional[_Trailer] = None) -> bytes:
    """The block file of a tree, exactly the bytes that save writes, followed by the image trailer"""

def from_bytes(data: Buffer, name: str = "<bytes>") -> tavok.bim:
    """A tree read from the bytes of a block file."""

def decode_block_file(data: Buffer, name: str = "<bytes>") -> Tuple[tavok.bim, Optional[_Trailer]]:
    """from_bytes(data, name) and the image trailer ``(rows, columns, color_threshold, exact)``, or"""

def read_image_trailer(header: bytes, trailer: bytes, name: str = "<bytes>") -> Optional[_Trailer]:
    """The image trailer that a block file's first 16 bytes and last 25 bytes make, or None when"""

def build(
    image: npt.ArrayLike,
    pixels_per_block: int,
    blocks_per_block: int = 2,
    color_threshold: float = 0.0,
    threads: int = 0,
) -> tavok.bim:
    """tavok.bim(image, pixels_per_block, blocks_per_block, color_threshold) on at most ``threads``"""

def render(tree: tavok.bim, threads: int = 0) -> npt.NDArray[np.uint8]:
    """tree.to_numpy() on at most ``threads`` threads (0: every CPU the process may run on)."""

def save(tree: tavok.bim, path: str, threads: int = 0, trailer: Optional[_Trailer] = None) -> None:
    """tree.save(path) on at most ``threads`` threads (0: every CPU the process may run on), followed"""

def load(path: str, threads: int = 0) -> tavok.bim:
    """tavok.load(path) on at most ``threads`` threads (0: every CPU the process may run on)."""

def load_block_file(path: str, threads: int = 0) -> Tuple[tavok.bim, Optional[_Trailer]]:
    """load(path, threads) and the file's image trailer ``(rows, columns, color_threshold, exact)``,"""
