"""A block file as a lazy Dask array, and as the list of zoomed-out levels that viewers of large
images take (napari's ``multiscale=True``, for one). Needs Dask (the ``dask`` extra)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Optional, Protocol, Tuple

import numpy as np
import numpy.typing as npt

from tavok_tools.files.extras import install_command

if TYPE_CHECKING:
    import dask.array


class LazyCanvas(Protocol):
    """What the arrays read a block file through: a :class:`tavok_tools.LazyBlockFile`, which
    lies above this module and hands itself over by its own ``to_dask_array``."""

    @property
    def channels(self) -> int: ...

    def overview_side(self, step: int) -> int: ...

    def window(
        self,
        top: int = 0,
        left: int = 0,
        rows: Optional[int] = None,
        columns: Optional[int] = None,
        out: Optional[npt.NDArray[np.uint8]] = None,
    ) -> npt.NDArray[np.uint8]: ...

    def overview(
        self,
        step: int,
        top: int = 0,
        left: int = 0,
        rows: Optional[int] = None,
        columns: Optional[int] = None,
        out: Optional[npt.NDArray[np.uint8]] = None,
    ) -> npt.NDArray[np.uint8]: ...


DEFAULT_CHUNKS = 1024


def _dask_array_module() -> Any:
    try:
        import dask.array
    except ImportError:
        raise ImportError(f"Dask arrays of block files need Dask: {install_command('dask')}") from None
    return dask.array


# A Dask array holds the sizes of its chunks along each side, a Python int each: beyond this
# many a side (a canvas of side 2^30 in chunks of 1024) they alone would take hundreds of MiB.
MOST_CHUNKS_PER_SIDE = 1 << 20


class _Side:
    """Where each chunk along one side starts and how long it is, without a list of them when
    the chunks are of one size but the last (as ``chunks=N`` makes them): what the reader of
    every chunk carries."""

    def __init__(self, sizes: Tuple[int, ...]) -> None:
        self._size = sizes[0]
        self._length = sum(sizes)
        regular = all(size == self._size for size in sizes[:-1]) and sizes[-1] <= self._size
        self._starts: Optional[Tuple[int, ...]] = None if regular else (*_starts(sizes), self._length)

    def span(self, index: int) -> Tuple[int, int]:
        """The start and the length of chunk ``index``."""
        if self._starts is None:
            start = index * self._size
            return start, min(self._size, self._length - start)
        return self._starts[index], self._starts[index + 1] - self._starts[index]


class _ChunkReader:
    """Reads the chunk of a block index: the function of the array's one Blockwise layer, so
    that nothing is made per chunk before the chunk is asked for."""

    def __init__(
        self, block_file: LazyCanvas, step: int, rows: Tuple[int, ...], columns: Tuple[int, ...]
    ) -> None:
        self._block_file = block_file
        self._step = step
        self._rows = _Side(rows)
        self._columns = _Side(columns)

    def __call__(self, block_id: Tuple[int, ...]) -> npt.NDArray[np.uint8]:
        top, rows = self._rows.span(block_id[0])
        left, columns = self._columns.span(block_id[1])
        if self._step == 1:
            return self._block_file.window(top, left, rows, columns)
        return self._block_file.overview(self._step, top, left, rows, columns)


def _chunk_sizes(side: int, channels: int, chunks: Any) -> Tuple[Tuple[int, ...], Tuple[int, ...]]:
    """The chunk sizes of the rows and of the columns. ValueError when a side would have more
    chunks than :data:`MOST_CHUNKS_PER_SIDE`, before Dask makes their list."""
    spec = chunks if isinstance(chunks, tuple) and len(chunks) == 2 else (chunks, chunks)
    for size in spec:
        if isinstance(size, int) and size > 0 and -(-side // size) > MOST_CHUNKS_PER_SIDE:
            raise ValueError(
                f"a canvas of side {side} in chunks of {size} has {-(-side // size)} chunks a side, more than "
                f"the {MOST_CHUNKS_PER_SIDE} that a Dask array of a block file may have: give larger chunks"
            )
    da = _dask_array_module()
    row_chunks, column_chunks, _ = da.core.normalize_chunks(
        (*spec, -1), (side, side, channels), dtype=np.uint8
    )
    return row_chunks, column_chunks


def to_dask_array(block_file: LazyCanvas, chunks: Any = DEFAULT_CHUNKS, step: int = 1) -> dask.array.Array:
    """The canvas of a block file opened by :func:`tavok_tools.open_block_file` as a lazy
    ``dask.array`` of uint8, shape (side, side, channels), or its overview shrunk by ``step``
    (see :meth:`LazyBlockFile.overview`) of side ``block_file.overview_side(step)``.

    Each chunk is a window (or overview window) read from the file when it is computed; the
    channels stay in one chunk. ``chunks`` is what ``dask.array`` takes for the rows and
    columns: an int, a pair, or explicit sizes. The graph holds the file by its path or URL: a
    worker opens it once (taking its saved index when there is one) and reads its chunks. The
    graph is one layer whatever the number of chunks, so it costs what the chunks computed
    cost; ValueError for more than :data:`MOST_CHUNKS_PER_SIDE` chunks along a side.

    Examples
    --------
    >>> import numpy as np, tavok, tavok_tools
    >>> tavok.bim(np.full((100, 100, 1), 9, np.uint8), 4).save("dask-example.bim")
    >>> array = tavok_tools.to_dask_array(tavok_tools.open_block_file("dask-example.bim"), chunks=64)
    >>> array.shape, array.chunks[0], int(array.sum().compute())
    ((128, 128, 1), (64, 64), 90000)
    """
    da = _dask_array_module()
    side = block_file.overview_side(step)
    channels = block_file.channels
    row_chunks, column_chunks = _chunk_sizes(side, channels, chunks)
    from dask.base import tokenize

    array: dask.array.Array = da.map_blocks(
        _ChunkReader(block_file, step, row_chunks, column_chunks),
        name="tavok-block-file-" + tokenize(block_file, step, row_chunks, column_chunks),
        chunks=(row_chunks, column_chunks, (channels,)),
        dtype=np.uint8,
        meta=np.empty((0, 0, 0), np.uint8),
    )
    return array


def _starts(sizes: Tuple[int, ...]) -> List[int]:
    starts = [0]
    for size in sizes[:-1]:
        starts.append(starts[-1] + size)
    return starts


def to_dask_multiscale(block_file: LazyCanvas, chunks: int = DEFAULT_CHUNKS) -> List[dask.array.Array]:
    """The canvas at steps 1, 2, 4, ... down to the first level that fits one chunk, each a
    :func:`to_dask_array` with ``chunks``: the list of levels, largest first, that viewers of
    large images take. Every level is averaged from the canvas itself, not from the level above.

    Examples
    --------
    >>> import numpy as np, tavok, tavok_tools
    >>> tavok.bim(np.zeros((300, 300, 3), np.uint8), 4).save("levels-example.bim")
    >>> levels = tavok_tools.to_dask_multiscale(tavok_tools.open_block_file("levels-example.bim"), 128)
    >>> [level.shape[0] for level in levels]
    [512, 256, 128]
    """
    if chunks < 1:
        raise ValueError(f"chunks must be 1 or more, got {chunks}")
    steps = [1]
    while block_file.overview_side(steps[-1]) > chunks:
        steps.append(steps[-1] * 2)
    return [to_dask_array(block_file, chunks, step) for step in steps]
