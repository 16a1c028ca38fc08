"""A block file as a lazy Dask array, and as the list of zoomed-out levels that viewers of large
images take (napari's ``multiscale=True``, for one). Needs Dask (the ``dask`` extra)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, List, Optional, Protocol, Tuple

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


def _read_chunk(
    block_file: LazyCanvas, step: int, top: int, left: int, rows: int, columns: int
) -> npt.NDArray[np.uint8]:
    if step == 1:
        return block_file.window(top, left, rows, columns)
    return block_file.overview(step, top, left, rows, columns)


def to_dask_array(block_file: LazyCanvas, chunks: Any = DEFAULT_CHUNKS, step: int = 1) -> dask.array.Array:
    """The canvas of a block file opened by :func:`tavok_tools.open_block_file` as a lazy
    ``dask.array`` of uint8, shape (side, side, channels), or its overview shrunk by ``step``
    (see :meth:`LazyBlockFile.overview`) of side ``block_file.overview_side(step)``.

    Each chunk is a window (or overview window) read from the file when it is computed; the
    channels stay in one chunk. ``chunks`` is what ``dask.array`` takes for the rows and
    columns: an int, a pair, or explicit sizes. The graph holds the file by its path or URL: a
    worker opens it once (taking its saved index when there is one) and reads its chunks.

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
    spec = chunks if isinstance(chunks, tuple) and len(chunks) == 2 else (chunks, chunks)
    row_chunks, column_chunks, _ = da.core.normalize_chunks(
        (*spec, -1), (side, side, channels), dtype=np.uint8
    )
    from dask.base import tokenize

    name = "tavok-block-file-" + tokenize(block_file, step, row_chunks, column_chunks)
    row_starts = _starts(row_chunks)
    column_starts = _starts(column_chunks)
    graph: Dict[Tuple[Any, ...], Tuple[Any, ...]] = {
        (name, i, j, 0): (_read_chunk, block_file, step, top, left, rows, columns)
        for i, (top, rows) in enumerate(zip(row_starts, row_chunks))
        for j, (left, columns) in enumerate(zip(column_starts, column_chunks))
    }
    array: dask.array.Array = da.Array(graph, name, (row_chunks, column_chunks, (channels,)), dtype=np.uint8)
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
