"""Encoding an image that is never held whole, piece by piece, into the ordinary block file.

A piece is a square region of the canvas at some depth of the tree: its subtree depends only on
the image's pixels inside it, so it is read and built on its own, here on a thread or on another
machine through an executor, and only a few numbers about it are kept. The levels above the
pieces are decided from those numbers exactly as the one-piece build decides them, and the file
is written in order while later pieces are built. The bytes are those of
``to_bytes(tavok.bim(image, ...), ImageTrailer(rows, columns, threshold))``.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
import time
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Tuple

import numpy as np

from tavok_tools import _native
from tavok_tools.large.chunked_sources import Part, PartReader, part_reader, read_part, source_shape
from tavok_tools.large.executors import (
    available_cpus,
    builds_here,
    check_executor,
    executor_workers,
    in_order,
    tasks_per_worker,
)
from tavok_tools.large.output_stream import OutputStream, open_output
from tavok_tools.trees.block_files import IMAGE_TRAILER_BYTES, ImageTrailer, PathLike
from tavok_tools.trees.encoding import (
    DEFAULT_BLOCKS_PER_BLOCK,
    DEFAULT_COLOR_THRESHOLD,
    DEFAULT_PIXELS_PER_BLOCK,
)

if TYPE_CHECKING:
    from tavok_tools._native import _SquaredError as SquaredError
    from tavok_tools._native import _TreeStats as TreeStats

DEFAULT_MEMORY_BUDGET = 256 << 20

# Pieces are not cut smaller than this for the sake of giving every worker several of them: a
# smaller piece costs more in reading and handing on than its build takes.
_SMALLEST_SHARED_SIDE = 256
_PIECES_PER_WORKER = 4

# What the levels above the pieces hold per piece until the file is written (the piece's node and
# its share of the nodes above, with their sums): measured at about 290, with room for the
# vectors that grow as they are made.
PLAN_BYTES_PER_PIECE = 400

_Region = Tuple[int, int, int]
_Built = Tuple[_native.PieceSummary, Optional[bytes]]


@dataclasses.dataclass(frozen=True)
class EncodedFile:
    """A block file written piece by piece from a large image, and what it costs: what
    :class:`Encoded` tells, without the tree.

    Attributes
    ----------
    destination : str
        Where the block file was written.
    shape : tuple of int
        (rows, columns, channels) of the image.
    stats : TreeStats
        As ``tree_stats`` gives them for the tree in the file (``stats["file_bytes"]`` without
        the image trailer; :attr:`file_bytes` with it).
    error : SquaredError
        As ``squared_error`` gives it for the tree against the image, summed over the pieces in
        integers.
    seconds : float
        Wall time of reading, building and writing.
    pixels_per_block, blocks_per_block, color_threshold
        The parameters, the threshold as the tree sees it (single precision).
    piece_side : int
        The side of the pieces on the canvas.
    pieces : int
        How many pieces were read and built: those that meet the image.
    compressed_bytes : int or None
        The size of the compressed block file written with ``compress=True``; None for a plain one.
    """

    destination: str
    shape: Tuple[int, int, int]
    stats: TreeStats
    error: SquaredError
    seconds: float
    pixels_per_block: int
    blocks_per_block: int
    color_threshold: float
    piece_side: int
    pieces: int
    compressed_bytes: Optional[int] = None

    @property
    def trailer(self) -> ImageTrailer:
        """The image trailer that the block file carries."""
        rows, columns, _ = self.shape
        return ImageTrailer(rows, columns, self.color_threshold)

    @property
    def file_bytes(self) -> int:
        """The size of the block file, image trailer included: compressed, or plain."""
        if self.compressed_bytes is not None:
            return self.compressed_bytes
        return self.plain_bytes

    @property
    def plain_bytes(self) -> int:
        """The size of the plain block file of the tree, image trailer included."""
        return self.stats["file_bytes"] + IMAGE_TRAILER_BYTES

    @property
    def psnr(self) -> float:
        """PSNR in dB over every channel; infinite when the tree holds the image exactly."""
        return self.error["psnr_total"]


def _build_piece(
    layout: _native.PieceLayout, region: _Region, part: Part, reader: PartReader, measure_split: bool
) -> _Built:
    """One task: reads the piece's part of the image wherever it runs, and builds it."""
    return _native.build_piece(layout, region, read_part(reader, part, layout.channels), measure_split)


def _pieces_meeting(layout: _native.PieceLayout, rows: int, columns: int, side: int) -> int:
    """How many regions of this side meet the image."""

    def along(start: int, length: int) -> int:
        return (start + length - 1) // side - start // side + 1

    canvas = layout.canvas_side
    return along((canvas - rows) // 2, rows) * along((canvas - columns) // 2, columns)


def plan_bytes(layout: _native.PieceLayout, rows: int, columns: int, side: int) -> int:
    """About what the plan of pieces of ``side`` takes: the levels above them, kept to the end."""
    return _pieces_meeting(layout, rows, columns, side) * PLAN_BYTES_PER_PIECE


def _check_plan(layout: _native.PieceLayout, rows: int, columns: int, side: int, memory_budget: int) -> None:
    """ValueError, before anything is planned, when the levels above pieces of ``side`` would take
    more than ``memory_budget``: an image's shape, which a store of a few bytes may claim, is
    never trusted with more. The largest side whose pieces fit the budget has the smallest plan."""
    planned = plan_bytes(layout, rows, columns, side)
    if planned > memory_budget:
        raise ValueError(
            f"an image of {rows} x {columns} pixels in pieces of side {side} needs "
            f"{_pieces_meeting(layout, rows, columns, side)} pieces, whose plan would take about {planned} "
            f"bytes, more than memory_budget of {memory_budget} bytes: give a larger memory_budget"
        )


def choose_piece_side(
    layout: _native.PieceLayout,
    rows: int,
    columns: int,
    memory_budget: int,
    held_bytes: Callable[[int], int],
    workers: int,
) -> int:
    """The largest side whose pieces take no more than ``memory_budget`` bytes in any one process,
    ``held_bytes(side)``, made smaller while it leaves some of ``workers`` without several pieces
    to build and the pieces stay large. ValueError when even the smallest pieces do not fit."""
    sides: List[int] = layout.sides
    fitting = [side for side in sides if held_bytes(side) <= memory_budget]
    if not fitting:
        smallest = sides[-1]
        raise ValueError(
            f"memory_budget of {memory_budget} bytes is too small: pieces of the smallest side {smallest} "
            f"take up to {held_bytes(smallest)} bytes at once"
        )
    side = fitting[0]
    for smaller in fitting[1:]:
        if (
            smaller < _SMALLEST_SHARED_SIDE
            or _pieces_meeting(layout, rows, columns, side) >= _PIECES_PER_WORKER * workers
        ):
            break
        side = smaller
    return side


def _held_bytes(layout: _native.PieceLayout, executor: Any, in_flight: int) -> Callable[[int], int]:
    """The most bytes that pieces of a side take at once in one process. Besides the pieces being
    built, a result waits for each task in flight and one is being written; built here, each is
    a whole piece. Built elsewhere, a worker holds the pieces it builds at once, and this process
    only their records, a third of a piece at most (its pixels and a tag per node)."""
    if builds_here(executor):
        return lambda side: layout.piece_bytes(side) * (in_flight + 1)
    building = tasks_per_worker(executor)
    return lambda side: max(
        layout.piece_bytes(side) * building, layout.piece_bytes(side) // 3 * (in_flight + 1)
    )


def _hand_on(output: OutputStream, data: bytes, from_start: bool) -> None:
    if from_start:
        output.restart()
    output.write(data)


def encode_large(
    source: Any,
    destination: PathLike,
    pixels_per_block: int = DEFAULT_PIXELS_PER_BLOCK,
    blocks_per_block: int = DEFAULT_BLOCKS_PER_BLOCK,
    color_threshold: float = DEFAULT_COLOR_THRESHOLD,
    *,
    memory_budget: int = DEFAULT_MEMORY_BUDGET,
    threads: int = 0,
    executor: Any = None,
    piece_side: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
    compress: bool = False,
) -> EncodedFile:
    """Encode an image that need not fit in memory into a block file, piece by piece.

    Parameters
    ----------
    source
        The image: anything with ``shape`` (rows, columns, channels) whose slices ``source[r0:r1,
        c0:c1]`` convert to uint8 arrays: a NumPy array or memory map, a Zarr array (of a local
        store or any fsspec URL; a tiled TIFF through tifffile's Zarr view), a Dask array. Only
        the parts that pieces need are read, each once.
    destination : str or os.PathLike
        A path or a URL that fsspec reaches. The block file, with its image trailer, appears
        whole or not at all; a file it replaces keeps its mode.
    pixels_per_block, blocks_per_block, color_threshold
        The tree parameters, as for ``tavok.bim``.
    memory_budget : int
        Bytes that the pieces being read, built and written may take at once: it sets the piece
        side (see :attr:`EncodedFile.piece_side`). The plan of the levels above the pieces
        (:data:`PLAN_BYTES_PER_PIECE` per piece, kept to the end) must fit it too: an image
        whose plan would not is refused with ValueError before anything is read.
    threads : int
        How many pieces are built at once (0: every CPU the process may use, or every worker of
        ``executor``).
    executor : concurrent.futures.Executor or dask.distributed.Client, optional
        Build the pieces as tasks there instead of on this process's threads. Each task reads its
        own part of the source where it runs: a memory map from its file, a Zarr array from its
        store, a Dask array by computing that part; only a NumPy array in memory sends its
        pixels. The results come back in order and are written here.
    piece_side : int, optional
        The side of the pieces, one of the tree's levels (``pixels_per_block`` x
        ``blocks_per_block``^k, at most the canvas side), instead of the one that the memory
        budget gives.
    progress : callable, optional
        Called as ``progress(done, pieces)`` once the pieces are planned (``done`` 0) and after
        each piece is written, to show how far the encoding is.
    compress : bool
        Write the compressed block file of the same tree, its frames compressed on ``threads``
        threads here as the pieces come (on a cluster too: the workers build, this process
        compresses and writes).

    Returns
    -------
    EncodedFile

    Raises
    ------
    TypeError
        When the source has no shape or is not uint8, or the executor is of no known kind.
    ValueError
        When the source does not have three dimensions, the parameters make no tree (the
        messages of ``tavok.bim``), the piece side is no level of the tree, the memory budget is
        too small for any piece, or the destination is not a regular file.
    RuntimeError
        When the destination cannot be written. Nothing is left under its name, and a file there
        keeps its content.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> image = np.zeros((300, 500, 3), np.uint8)
    >>> image[100:200, 150:350] = np.random.default_rng(0).integers(0, 256, (100, 200, 3))
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = os.path.join(folder, "large.bim")
    ...     encoded = encode_large(image, path, 4, 2, 0.1, piece_side=128)
    ...     size = os.path.getsize(path)
    >>> encoded.pieces, encoded.file_bytes == size, encoded.stats["nodes"]["pixel"] > 0
    (16, True, True)
    """
    started = time.perf_counter()
    rows, columns, channels = source_shape(source)
    layout = _native.PieceLayout(rows, columns, channels, pixels_per_block, blocks_per_block, color_threshold)
    if executor is not None:
        check_executor(executor)
    if memory_budget <= 0:
        raise ValueError(f"memory_budget must be a positive number of bytes, got {memory_budget}")
    if threads < 0:
        raise ValueError(f"threads must be 0 or more, got {threads}")
    workers = threads or (available_cpus() if executor is None else executor_workers(executor))
    # Each worker has a piece waiting while it builds one; one more is being written.
    in_flight = 2 * workers
    if piece_side is None:
        piece_side = choose_piece_side(
            layout, rows, columns, memory_budget, _held_bytes(layout, executor, in_flight), workers
        )
    _check_plan(layout, rows, columns, piece_side, memory_budget)
    joiner = _native.LevelJoiner(layout, piece_side)
    pieces = joiner.piece_count
    # Pieces and their readers are made as their tasks are submitted: a Dask array's part is a
    # graph of its own. Whether a piece that splits needs its moments is asked as it is
    # submitted, after the pieces before it are joined.
    tasks = (
        (layout, region, part, part_reader(source, part), joiner.split_pieces_need_moments)
        for region, part in ((region, Part(*window)) for region, window in map(joiner.piece, range(pieces)))
    )
    output = open_output(destination, compress, threads)
    try:
        if progress is not None:
            progress(0, pieces)
        with contextlib.closing(in_order(_build_piece, tasks, executor, workers, in_flight)) as built:
            for done, (summary, records) in enumerate(built, 1):
                data, from_start, piece_follows = joiner.add(summary)
                _hand_on(output, data, from_start)
                if piece_follows:
                    output.write(records)  # type: ignore[arg-type]
                del records
                if progress is not None:
                    progress(done, pieces)
            data, from_start, stats, error = joiner.finish()
            _hand_on(output, data, from_start)
        output.commit()
    except BaseException:
        output.discard()
        raise
    return EncodedFile(
        os.fspath(destination),
        (rows, columns, channels),
        stats,
        error,
        time.perf_counter() - started,
        pixels_per_block,
        blocks_per_block,
        float(np.float32(color_threshold)),
        piece_side,
        pieces,
        output.written if compress else None,
    )
