"""Native companions of tavok: windows, statistics, in-memory block files, errors of a tree, block files read lazily, the box averages of zoomed-out levels and files written many at a time"""

from typing import Any, List, Optional, Protocol, Sequence, Tuple, TypedDict

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer

import tavok
from tavok import _pybind11_type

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

def is_compressed(data: Buffer) -> bool:
    """Whether the bytes begin a compressed block file (its first 17 bytes tell; a plain file's"""

def to_bytes(tree: tavok.bim, trailer: Optional[_Trailer] = None, compress: bool = False) -> bytes:
    """The block file of a tree, exactly the bytes that save writes, followed by the image trailer"""

def from_bytes(data: Buffer, name: str = "<bytes>") -> tavok.bim:
    """A tree read from the bytes of a block file, plain or compressed."""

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
    exact: bool = False,
) -> tavok.bim:
    """tavok.bim(image, pixels_per_block, blocks_per_block, color_threshold) on at most ``threads``
    threads (0: every CPU the process may run on).

    With ``exact`` a region stays one block only when all its pixels, the black margin
    included, are the same in every channel, so that the tree renders back the canvas
    exactly; the threshold then plays no part (it must still be valid)."""

def render(tree: tavok.bim, threads: int = 0) -> npt.NDArray[np.uint8]:
    """tree.to_numpy() on at most ``threads`` threads (0: every CPU the process may run on)."""

def save(
    tree: tavok.bim, path: str, threads: int = 0, trailer: Optional[_Trailer] = None, compress: bool = False
) -> None:
    """tree.save(path) on at most ``threads`` threads (0: every CPU the process may run on), followed"""

def load(path: str, threads: int = 0) -> tavok.bim:
    """tavok.load(path) on at most ``threads`` threads (0: every CPU the process may run on), of a"""

def load_block_file(path: str, threads: int = 0) -> Tuple[tavok.bim, Optional[_Trailer]]:
    """load(path, threads) and the file's image trailer ``(rows, columns, color_threshold, exact)``,"""

_Region = Tuple[int, int, int]
_Window = Tuple[int, int, int, int]

class PieceLayout(metaclass=_pybind11_type):
    """The tree of an image of some shape under some parameters, without its pixels: its levels and"""

    def __init__(
        self,
        rows: int,
        columns: int,
        channels: int,
        pixels_per_block: int,
        blocks_per_block: int,
        color_threshold: float,
    ) -> None: ...
    @property
    def canvas_side(self) -> int:
        """The side of the square canvas."""
    @property
    def channels(self) -> int:
        """The image's channels."""
    @property
    def sides(self) -> list[int]:
        """The side of the regions at each depth, the root's first."""
    def piece_bytes(self, side: int) -> int:
        """The most memory that building a piece of this side takes: its pixels, its tree and its records."""
    def __getstate__(self) -> Tuple[int, int, int, int, int, float]: ...
    def __setstate__(self, state: Tuple[int, int, int, int, int, float]) -> None: ...

class PieceSummary(metaclass=_pybind11_type):
    """What the levels above a built piece need to know of it: its energy range, its channel moments,"""

    # Made by build_piece only: calling the class raises TypeError.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    @property
    def split(self) -> bool:
        """Whether the piece split: its records follow it into the file."""
    def __getstate__(self) -> Tuple[object, ...]: ...
    def __setstate__(self, state: Tuple[object, ...]) -> None: ...

def build_piece(
    layout: PieceLayout, region: _Region, pixels: npt.NDArray[np.uint8], measure_split: bool = True
) -> Tuple[PieceSummary, Optional[bytes]]:
    """One piece of the tree of a large image: the region ``(row, column, side)`` of the canvas, built"""

class LevelJoiner(metaclass=_pybind11_type):
    """The levels of a large image's tree above its pieces, decided from the pieces' summaries as the"""

    def __init__(self, layout: PieceLayout, piece_side: int) -> None: ...
    @property
    def piece_count(self) -> int:
        """How many pieces meet the image."""
    def piece(self, index: int) -> Tuple[_Region, _Window]:
        """Piece ``index``'s region ``(row, column, side)`` of the canvas and its window ``(row, column,"""
    @property
    def split_pieces_need_moments(self) -> bool:
        """Whether the root, measured over the pieces added so far, might still be one block: then"""
    def add(self, summary: PieceSummary) -> Tuple[bytes, bool, bool]:
        """Takes the summary of the next piece. Returns ``(data, from_start, piece_follows)``: the bytes"""
    def finish(self) -> Tuple[bytes, bool, _TreeStats, _SquaredError]:
        """After the last piece: ``(data, from_start, stats, error)``, the remaining bytes with the image"""

class Compressor(metaclass=_pybind11_type):
    """The compressed block file of a plain one written in pieces, header first: ``write`` and"""

    def __init__(self, threads: int = 0) -> None: ...
    def write(self, data: Buffer) -> bytes:
        """Takes the next bytes of the plain file."""
    def restart(self) -> None:
        """Forgets the plain file written so far."""
    def finish(self) -> bytes:
        """The rest of the compressed file, once the plain one is complete."""

class OutputFile(metaclass=_pybind11_type):
    """A file written piece by piece that appears whole or not at all, as save writes it: a new file"""

    def __init__(self, path: str) -> None: ...
    def write(self, data: Buffer) -> None:
        """Appends the bytes of a contiguous buffer."""
    def commit(self) -> None:
        """Puts the file written in place of the path."""
    def discard(self) -> None:
        """Removes what was written; the path keeps what it held."""

class _RangeReader(Protocol):
    def read_ranges(self, starts: List[int], ends: List[int]) -> Sequence[Buffer]: ...

class IndexedBlockFile(metaclass=_pybind11_type):
    """A block file opened without loading its tree: its index, and windows and"""

    # Made by open_path and open_reader; calling the class raises TypeError.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    @staticmethod
    def open_path(
        path: str,
        max_index_bytes: Optional[int] = None,
        saved_index: bytes = b"",
        stamp: bytes = b"",
        index_name: str = "saved index",
    ) -> IndexedBlockFile:
        """Open a local block file, reading it once to index it unless ``saved_index`` holds an"""

    @staticmethod
    def open_reader(
        reader: _RangeReader,
        size: int,
        name: str,
        max_index_bytes: Optional[int] = None,
        saved_index: bytes = b"",
        stamp: bytes = b"",
        index_name: str = "saved index",
    ) -> IndexedBlockFile:
        """open_path for a file of ``size`` bytes read through ``reader.read_ranges(starts, ends)``,"""

    @property
    def name(self) -> str: ...
    @property
    def resolution(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def pixels_per_block(self) -> int: ...
    @property
    def blocks_per_block(self) -> int: ...
    @property
    def file_bytes(self) -> int: ...
    @property
    def plain_bytes(self) -> int:
        """The size of the plain block file: file_bytes, or what a compressed file stands for."""

    @property
    def frames(self) -> Optional[int]:
        """The frames of a compressed file, or None for a plain one."""

    @property
    def trailer(self) -> Optional[_Trailer]: ...
    @property
    def index_bytes(self) -> int:
        """The memory the index takes."""

    @property
    def index_side(self) -> int:
        """The side of the smallest nodes the index holds."""

    @property
    def index_was_saved(self) -> bool:
        """Whether the index came from the saved index given at opening."""

    def tree_stats(self) -> _TreeStats:
        """tavok_tools.tree_stats of the file's tree, from its index."""

    def window(
        self,
        top: int = 0,
        left: int = 0,
        rows: Optional[int] = None,
        columns: Optional[int] = None,
        out: Optional[npt.NDArray[np.uint8]] = None,
    ) -> npt.NDArray[np.uint8]:
        """The window of the canvas, exactly as render_window draws it from the loaded tree."""

    def leaves(
        self,
        top: int = 0,
        left: int = 0,
        rows: Optional[int] = None,
        columns: Optional[int] = None,
    ) -> _Leaves:
        """The leaves whose squares overlap a window of the canvas, in the tree's order, as"""

    def overview_side(self, step: int) -> int:
        """The side of the canvas shrunk by step: the side divided by step, rounded up."""

    def overview(
        self,
        step: int,
        top: int = 0,
        left: int = 0,
        rows: Optional[int] = None,
        columns: Optional[int] = None,
        out: Optional[npt.NDArray[np.uint8]] = None,
    ) -> npt.NDArray[np.uint8]:
        """A window of the canvas shrunk by step, in the overview's pixels: each the mean of the"""

    def saved_index(self, stamp: bytes = b"") -> bytes:
        """The index as bytes to save, with ``stamp`` to check against when it is given back."""

def halved(sums: npt.NDArray[np.unsignedinteger[Any]], dtype: Any) -> npt.NDArray[np.unsignedinteger[Any]]:
    """The sums of the next level up of a (rows, columns, channels) array of sums (or of pixels):"""

def means(
    sums: npt.NDArray[np.unsignedinteger[Any]],
    origin: Tuple[int, int],
    image_shape: Tuple[int, int],
    level: int,
) -> npt.NDArray[np.uint8]:
    """The uint8 pixels of ``level`` from their sums, ``origin`` the (row, column) of the first one"""

def write_files(paths: Sequence[str], contents: Sequence[Buffer]) -> None:
    """Writes each of ``contents`` (contiguous buffers) as the whole file at the path beside it in"""
