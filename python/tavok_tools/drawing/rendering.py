"""Rendering a tree back into pixels: the original image, or any window of the canvas."""

from __future__ import annotations

from typing import Iterator, Optional, Tuple

import numpy as np
import numpy.typing as npt

from tavok_tools.drawing.sources import Drawable, TreeSource, render_window, tree_and_image_size
from tavok_tools.drawing.window_arguments import window_arguments, window_with_old_positional
from tavok_tools.trees.canvas import Window, image_window, whole_canvas

# Rows rendered at a time when a rendering goes straight to a file.
STRIP_BYTES = 8 << 20


def window_of(
    tree: Drawable,
    rows: Optional[int] = None,
    columns: Optional[int] = None,
    top: Optional[int] = None,
    left: Optional[int] = None,
) -> Window:
    """The window that :func:`decode` renders for these arguments."""
    if (rows is None) != (columns is None):
        raise ValueError("give both rows and columns, or neither")
    if rows is None or columns is None:
        window = whole_canvas(tree)
        rows, columns = window.rows, window.columns
    else:
        window = image_window(tree, rows, columns)
    top = window.top if top is None else top
    left = window.left if left is None else left
    side = tree.resolution()
    if top < 0 or left < 0 or top + rows > side or left + columns > side:
        raise ValueError(
            f"a window of {columns}x{rows} at row {top}, column {left} does not lie within "
            f"the canvas of side {side}"
        )
    return Window(top, left, rows, columns)


def tree_and_window(
    source: TreeSource,
    top: Optional[int] = None,
    left: Optional[int] = None,
    rows: Optional[int] = None,
    columns: Optional[int] = None,
) -> Tuple[Drawable, Window]:
    """The tree of ``source`` and the window of :func:`window_of`, which is by default the image
    that ``source`` knows of."""
    tree, size = tree_and_image_size(source)
    if rows is None and columns is None and size is not None:
        rows, columns = size
    return tree, window_of(tree, rows, columns, top, left)


def decode(
    source: TreeSource,
    *old_positional: int,
    top: Optional[int] = None,
    left: Optional[int] = None,
    rows: Optional[int] = None,
    columns: Optional[int] = None,
    window: Optional[Window] = None,
    threads: int = 0,
) -> npt.NDArray[np.uint8]:
    """Render a tree into a new (rows, columns, channels) uint8 array, touching only the leaves
    that overlap the window.

    Parameters
    ----------
    source : tavok.bim, Encoded, BlockFile, LazyBlockFile, str or os.PathLike
        The tree, or what knows it and its image: the result of :func:`encode`, a loaded
        :class:`BlockFile`, a block file opened by :func:`open_block_file`, or the path of a block
        file (opened so, not loaded).
    top, left : int, optional
        Place the window there (canvas coordinates) instead of where the image sits; it must lie
        within the canvas.
    rows, columns : int, optional
        The size of the window; with neither ``top`` nor ``left``, the size of the image the tree
        was built from, taken from the middle of the canvas. Without them, the image that
        ``source`` knows of (an ``Encoded``, a block file with an image trailer), else the whole
        square canvas.
    window : Window, optional
        The window as one value, instead of ``top``, ``left``, ``rows`` and ``columns``.
    threads : int
        Accepted for symmetry with :func:`encode`; a window is rendered on the calling thread.
    *old_positional : int
        The old form ``decode(source, rows, columns, top, left)``: still accepted with a
        DeprecationWarning, and removed in the next release.

    Examples
    --------
    >>> import numpy as np, tavok
    >>> image = np.arange(15, dtype=np.uint8).reshape(3, 5, 1)
    >>> tree = tavok.bim(image, 2)
    >>> bool((decode(tree, rows=3, columns=5) == image).all()), decode(tree).shape
    (True, (8, 8, 1))
    """
    if old_positional:
        (top, left, rows, columns), _ = window_with_old_positional(
            "decode", old_positional, ("threads",), top, left, rows, columns
        )
    del threads
    tree, chosen = tree_and_window(source, *window_arguments(top, left, rows, columns, window))
    return render_window(tree, chosen.top, chosen.left, chosen.rows, chosen.columns)


def render_strips(
    tree: Drawable, window: Window, channels: int, strip_bytes: int = STRIP_BYTES
) -> Iterator[npt.NDArray[np.uint8]]:
    """The window rendered a strip of rows at a time, top to bottom, into one reused buffer.

    Each strip is only valid until the next one is asked for.
    """
    step = max(1, strip_bytes // max(1, window.columns * channels))
    buffer: Optional[npt.NDArray[np.uint8]] = None
    for offset in range(0, window.rows, step):
        height = min(step, window.rows - offset)
        if buffer is None or buffer.shape[0] != height:
            buffer = np.empty((height, window.columns, channels), dtype=np.uint8)
        yield render_window(tree, window.top + offset, window.left, height, window.columns, out=buffer)
