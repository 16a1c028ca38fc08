"""Block files read where they are looked at: open one without loading its tree, read any window
or overview of its canvas, and hand it on (to Dask workers, say) by its path or URL.

Opening reads the file in order to index the upper levels of its tree (where each node's
records lie and the sums of its pixels), or takes the index saved beside it (``NAME.bim.idx``)
when that still fits the file. A window then reads only the subtrees it overlaps; an overview
takes whole indexed nodes from their sums.

>>> import numpy as np, tavok, tavok_tools
>>> tree = tavok.bim(np.random.default_rng(0).integers(0, 256, (40, 60, 3), np.uint8), 4, 2, 0.1)
>>> tree.save("lazy-example.bim")
>>> with tavok_tools.open_block_file("lazy-example.bim") as block_file:
...     corner = block_file.window(0, 0, 16, 16)
...     small = block_file.overview(4)
>>> bool((corner == tavok_tools.render_window(tree, 0, 0, 16, 16)).all()), small.shape
(True, (16, 16, 3))
"""

from __future__ import annotations

import os
import stat
import threading
from collections import OrderedDict
from typing import TYPE_CHECKING, Any, Dict, Hashable, Optional, Tuple, Type

import numpy as np
import numpy.typing as npt

from tavok_tools import _native
from tavok_tools.files.storage import is_url, write_atomically
from tavok_tools.large.block_file_sources import (
    OpenArguments,
    Ranges,
    current_stamp,
    file_system,
    read_saved_index,
)
from tavok_tools.large.dask_arrays import to_dask_array
from tavok_tools.trees.block_file_errors import standard_errors
from tavok_tools.trees.block_files import ImageTrailer
from tavok_tools.trees.canvas import Window

if TYPE_CHECKING:
    from types import TracebackType

    import dask.array

    from tavok_tools._native import _Leaves as Leaves

INDEX_SUFFIX = ".idx"


class LazyBlockFile:
    """A block file opened by :func:`open_block_file`: its header's facts and image trailer, and
    any window or overview of its canvas read from the file when asked. Thread-safe; reads and
    draws release the interpreter lock. Pickles as its path or URL, never its contents: a
    process that unpickles it opens the file again (once per process)."""

    def __init__(self, native: _native.IndexedBlockFile, opened: OpenArguments, stamp: bytes) -> None:
        self._opened_file: Optional[_native.IndexedBlockFile] = native
        self._opened = opened
        self._stamp = stamp

    @property
    def _native(self) -> _native.IndexedBlockFile:
        if self._opened_file is None:
            raise ValueError(f"{self.source} is closed")
        return self._opened_file

    def close(self) -> None:
        """Let the file go; reads after this raise ValueError. Reads already running finish."""
        self._opened_file = None

    # The file and its canvas.

    @property
    def source(self) -> str:
        """The path or URL the file was opened from."""
        return self._opened.source

    # The same questions as tavok.bim answers, so that either goes where a tree is drawn.

    def resolution(self) -> int:
        """The side of the square canvas."""
        return self._native.resolution

    def pixels_per_block(self) -> int:
        return self._native.pixels_per_block

    def blocks_per_block(self) -> int:
        return self._native.blocks_per_block

    @property
    def channels(self) -> int:
        return self._native.channels

    @property
    def shape(self) -> Tuple[int, int, int]:
        """The canvas's shape as ``to_numpy()`` of the loaded tree gives it: (side, side, channels)."""
        return (self.resolution(), self.resolution(), self.channels)

    @property
    def file_bytes(self) -> int:
        """The file's size, image trailer included."""
        return self._native.file_bytes

    @property
    def compressed(self) -> bool:
        """Whether the file is a compressed block file, read frame by frame where it is looked at."""
        return self._native.frames is not None

    @property
    def frames(self) -> int:
        """The frames of a compressed file, each compressed on its own; 0 for a plain file."""
        return self._native.frames or 0

    @property
    def plain_bytes(self) -> int:
        """The size of the plain block file of the same tree: :attr:`file_bytes` for a plain file."""
        return self._native.plain_bytes

    @property
    def trailer(self) -> Optional[ImageTrailer]:
        """The image trailer: the size of the image the tree was built from; None without one."""
        fields = self._native.trailer
        return None if fields is None else ImageTrailer(*fields)

    @property
    def image_window(self) -> Optional[Window]:
        """Where the trailer's image sits on the canvas (``window(*image_window)`` reads the image
        at its own size); None when the file has no trailer."""
        trailer = self.trailer
        if trailer is None:
            return None
        side = self.resolution()
        return Window(
            (side - trailer.rows) // 2, (side - trailer.columns) // 2, trailer.rows, trailer.columns
        )

    # The index.

    @property
    def index_bytes(self) -> int:
        """The memory the index takes: at most ``max_index_bytes`` given at opening (1 % of the
        file and 64 KiB by default), and the root's sums."""
        return self._native.index_bytes

    @property
    def index_side(self) -> int:
        """The side of the smallest nodes the index holds: overviews whose step is a multiple of it
        come from the index alone."""
        return self._native.index_side

    @property
    def index_was_saved(self) -> bool:
        """Whether the index came from the saved index file rather than a pass over the file."""
        return self._native.index_was_saved

    @property
    def index_path(self) -> str:
        """Where the index is saved: ``index_path`` given at opening, or beside the file."""
        return self._opened.index_path

    def save_index(self) -> None:
        """Write the index to :attr:`index_path` (atomically), so that opening the file again takes
        it instead of reading the whole file. It is only taken while the file keeps its size, times
        and sampled content."""
        data = self._native.saved_index(self._stamp)
        if (
            not is_url(self.index_path)
            and os.path.exists(self.index_path)
            and os.path.samefile(self.index_path, self.source)
        ):
            raise ValueError(
                f"the index path {self.index_path} is the block file itself; it would be overwritten"
            )
        fs, path = file_system(self.index_path, self._opened.storage_options)
        # The index holds a small copy of the image: no one may read it who may not read the file.
        most_mode = 0o7777 if is_url(self.source) else stat.S_IMODE(os.stat(self.source).st_mode)
        write_atomically(fs, path, data, most_mode)

    # Pixels.

    def tree_stats(self) -> Dict[str, Any]:
        """:func:`tavok_tools.tree_stats` of the file's tree, counted while it was indexed."""
        return dict(self._native.tree_stats())

    def window(
        self,
        top: int = 0,
        left: int = 0,
        rows: Optional[int] = None,
        columns: Optional[int] = None,
        out: Optional[npt.NDArray[np.uint8]] = None,
    ) -> npt.NDArray[np.uint8]:
        """The window of the canvas at row ``top`` and column ``left``, ``rows`` x ``columns``
        pixels (by default to the canvas's edge): exactly what :func:`tavok_tools.render_window`
        gives for the loaded tree, with the same errors. Reads only the subtrees it overlaps.
        ``out``, a writable C-contiguous uint8 array of the window's shape, is filled and returned."""
        return self._native.window(top, left, rows, columns, out)

    def leaves(
        self, top: int = 0, left: int = 0, rows: Optional[int] = None, columns: Optional[int] = None
    ) -> Leaves:
        """:func:`tavok_tools.leaves` of the loaded tree for this window: the kind, canvas row,
        column and side of every leaf whose square overlaps it, in the tree's order."""
        return self._native.leaves(top, left, rows, columns)

    def overview_side(self, step: int) -> int:
        """The side of the overview shrunk by ``step``: the canvas's side divided by step, rounded up.
        ValueError for a step below 1."""
        _check_step(step)
        return self._native.overview_side(step)

    def overview(
        self,
        step: int,
        top: int = 0,
        left: int = 0,
        rows: Optional[int] = None,
        columns: Optional[int] = None,
        out: Optional[npt.NDArray[np.uint8]] = None,
    ) -> npt.NDArray[np.uint8]:
        """The canvas shrunk by ``step``, or the window of it given in the overview's own pixels.

        Pixel (i, j) of the overview is the mean of the canvas pixels in rows i x step up to
        (i + 1) x step and the same columns (those of the last row and column that lie on the
        canvas, where step does not divide the side), rounded half up: ``(2 x sum + count) //
        (2 x count)``. Whole indexed nodes count by their sums without being read. ValueError for
        a step below 1, and on canvases above 2^28 for a step above 2^28."""
        _check_step(step)
        return self._native.overview(step, top, left, rows, columns, out)

    def to_dask_array(self, chunks: Any = 1024, step: int = 1) -> dask.array.Array:
        """:func:`tavok_tools.to_dask_array` of this file."""
        return to_dask_array(self, chunks, step)

    # Handing on.

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return _reopen, (self._opened, self._stamp)

    def __dask_tokenize__(self) -> Hashable:
        return ("tavok_tools.LazyBlockFile", self._opened, self._stamp)

    def __repr__(self) -> str:
        return (
            f"<LazyBlockFile {self.source!r}: canvas {self.resolution()}x{self.resolution()}x{self.channels}, "
            f"{self.file_bytes} B, index {self.index_bytes} B down to side {self.index_side}>"
        )

    def __enter__(self) -> LazyBlockFile:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        trace: Optional[TracebackType],
    ) -> None:
        self.close()


def _check_step(step: int) -> None:
    # The native call takes an unsigned step: a negative one would be pybind11's TypeError.
    if step < 1:
        raise ValueError(f"step must be 1 or more, got {step}")


def _open(opened: OpenArguments, save_index: bool) -> LazyBlockFile:
    stamp, size = current_stamp(opened)
    saved = read_saved_index(opened, size) if stamp and opened.trust_saved_index else b""
    if is_url(opened.source):
        fs, path = file_system(opened.source, opened.storage_options)
        native = _native.IndexedBlockFile.open_reader(
            Ranges(fs, path), size, opened.source, opened.max_index_bytes, saved, stamp, opened.index_path
        )
    else:
        native = _native.IndexedBlockFile.open_path(
            opened.source, opened.max_index_bytes, saved, stamp, opened.index_path
        )
    block_file = LazyBlockFile(native, opened, stamp)
    # An index is only worth saving for a file that kept still while it was read.
    if save_index and not native.index_was_saved and stamp and stamp == current_stamp(opened)[0]:
        block_file.save_index()
    return block_file


def open_block_file(
    source: str | os.PathLike[str],
    *,
    save_index: bool = False,
    index_path: Optional[str] = None,
    max_index_bytes: Optional[int] = None,
    storage_options: Optional[Dict[str, Any]] = None,
    trust_saved_index: bool = True,
) -> LazyBlockFile:
    """Open a block file (a path, or a URL that fsspec reads) without loading its tree.

    The file is read in order to index the upper levels of its tree (once; twice for a file
    whose first records are much denser in nodes than the rest), unless the index saved at
    ``index_path`` (``SOURCE.idx`` by default) was made under the same ``max_index_bytes`` and
    still fits it: same size, times and sampled content, else it is built again, so a stale
    index never changes a result.
    ``save_index=True`` saves a newly built index there. The index takes at most
    ``max_index_bytes`` (by default 1 % of the file and 64 KiB), the levels nearest the root
    first. Every file that ``tavok.load`` refuses is refused here with the same RuntimeError
    (a local FIFO or device is read whole, as load reads it), but a compressed file whose index
    stops at or above its frames: it is indexed from their summaries without decompressing one,
    and a damaged frame is refused by the first read that reaches it. ``storage_options`` go to
    fsspec.

    Windows and leaves are always the file's: each record they read is checked against what a
    saved index says of its node, and RuntimeError names the index that does not describe the
    file. Overviews take whole nodes' sums from the index unread, so a saved index is trusted
    as far as the file itself; ``trust_saved_index=False`` never reads one (for a file in a
    folder that others may write), and the file is read to index it.
    """
    name = os.fspath(source)
    opened = OpenArguments(
        name,
        index_path if index_path is not None else name + INDEX_SUFFIX,
        max_index_bytes,
        dict(storage_options or {}),
        trust_saved_index,
    )
    with standard_errors(None if is_url(name) else name):
        return _open(opened, save_index)


# Files opened again in this process after unpickling, most recent last: every task of a Dask
# worker that reads one file shares one index. Each unpickled object holds the open file on its
# own, so that closing one leaves the others open.
_REOPENED: OrderedDict[OpenArguments, LazyBlockFile] = OrderedDict()
_REOPENED_LOCK = threading.Lock()
_REOPENED_LIMIT = 16


def _still_current(block_file: LazyBlockFile) -> bool:
    """Whether a file opened before is still the one at its path. A URL is taken as it was: asking
    the store again for every task would cost a request each."""
    if is_url(block_file.source):
        return True
    try:
        return block_file._stamp == current_stamp(block_file._opened)[0]
    except OSError:
        return False


def _reopen(opened: OpenArguments, stamp: Optional[bytes] = None) -> LazyBlockFile:
    """The file of ``opened`` in this process, as it was when its sender opened it: RuntimeError
    when the file at its path now is another one or has changed (its ``stamp`` differs)."""
    with _REOPENED_LOCK:
        block_file = _REOPENED.get(opened)
        if block_file is None or not _still_current(block_file):
            block_file = _open(opened, save_index=False)
            _REOPENED[opened] = block_file
            while len(_REOPENED) > _REOPENED_LIMIT:
                _REOPENED.popitem(last=False)
        _REOPENED.move_to_end(opened)
        if stamp is not None and block_file._stamp != stamp:
            raise RuntimeError(
                f"{opened.source} has changed since it was opened: it was replaced or rewritten (its size, times "
                "or identity differ), so it is not read in place of the file that was opened"
            )
        return LazyBlockFile(block_file._native, opened, block_file._stamp)
