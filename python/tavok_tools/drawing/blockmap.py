"""Block maps: a window of the rendering with the outline of every leaf drawn over it."""

from __future__ import annotations

from typing import TYPE_CHECKING, Dict, Iterator, Optional, Tuple

import numpy as np
import numpy.typing as npt

from tavok_tools.drawing.map_scale import default_map_scale_of
from tavok_tools.drawing.rendering import tree_and_window
from tavok_tools.drawing.sources import Drawable, TreeSource, leaves, render_window
from tavok_tools.drawing.window_arguments import window_arguments, window_with_old_positional
from tavok_tools.trees.canvas import Window

if TYPE_CHECKING:
    from tavok_tools._native import _Leaves as Leaves

# Outline colours by leaf kind (the tag byte of its record).
OUTLINE_COLOURS: Dict[int, Tuple[int, int, int]] = {
    ord("C"): (0, 160, 255),  # constant blocks: blue
    ord("B"): (255, 80, 0),  # pixel blocks: orange
    ord("E"): (255, 255, 255),  # empty blocks (only hand-made files have them): white
}

# Outline pixels indexed at a time, so that the index arrays stay small whatever the window.
_SEGMENT_PIXELS = 1 << 20
# Rows of the map drawn at a time when it goes straight to a file.
STRIP_BYTES = 8 << 20

Int64s = npt.NDArray[np.int64]


def as_rgb(pixels: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    """Grey (with or without alpha) as three equal channels, alpha dropped so that transparent
    blocks stay visible."""
    channels = pixels.shape[2]
    if channels == 3:
        return pixels
    if channels > 3:
        return np.ascontiguousarray(pixels[:, :, :3])
    if channels == 0:
        return np.zeros(pixels.shape[:2] + (3,), dtype=np.uint8)
    return np.repeat(pixels[:, :, :1], 3, axis=2)


def _spans(starts: Int64s, lengths: Int64s) -> Int64s:
    """Concatenated ranges start..start+length-1 for every pair (lengths may be 0)."""
    total = int(lengths.sum())
    ends = np.cumsum(lengths)
    spans: Int64s = np.repeat(starts - (ends - lengths), lengths) + np.arange(total, dtype=np.int64)
    return spans


def _draw_lines(
    picture: npt.NDArray[np.uint8],
    fixed: Int64s,
    first: Int64s,
    last: Int64s,
    colour: Tuple[int, int, int],
    horizontal: bool,
) -> None:
    """Lines at picture row (or column) ``fixed`` from ``first`` to ``last`` - 1 along the other
    axis, already clipped to the picture; drawn a bounded number of pixels at a time."""
    lengths = np.maximum(last - first, 0)
    ends = np.cumsum(lengths)
    start = 0
    while start < len(fixed):
        # As many lines as fit in the budget, at least one.
        stop = int(np.searchsorted(ends, ends[start] - lengths[start] + _SEGMENT_PIXELS, side="right"))
        stop = max(stop, start + 1)
        along = _spans(first[start:stop], lengths[start:stop])
        across = np.repeat(fixed[start:stop], lengths[start:stop])
        if horizontal:
            picture[across, along] = colour
        else:
            picture[along, across] = colour
        start = stop


def draw_outlines(
    picture: npt.NDArray[np.uint8], leaves: Leaves, window: Window, scale: int = 1, step: int = 1
) -> None:
    """Outlines just inside every leaf, over a picture of ``window`` drawn ``scale`` picture
    pixels for every ``step`` pixels of the window (enlarged, or reduced as in an overview; a
    leaf narrower than a picture pixel still gets one)."""
    height, width = picture.shape[:2]
    for kind, colour in OUTLINE_COLOURS.items():
        chosen = leaves["kind"] == kind
        if not chosen.any():
            continue
        # Each leaf's square in picture coordinates: rows y0..y1-1, columns x0..x1-1, the far
        # edges rounded up so that every leaf covers at least one picture pixel.
        rows = leaves["row"][chosen].astype(np.int64) - window.top
        columns = leaves["column"][chosen].astype(np.int64) - window.left
        sides = leaves["side"][chosen].astype(np.int64)
        y0, x0 = rows * scale // step, columns * scale // step
        y1, x1 = -(-(rows + sides) * scale // step), -(-(columns + sides) * scale // step)
        keep = sides > 0
        column_first, column_last = np.clip(x0, 0, width), np.clip(x1, 0, width)
        row_first, row_last = np.clip(y0, 0, height), np.clip(y1, 0, height)
        for edge in (y0, y1 - 1):
            inside = keep & (edge >= 0) & (edge < height)
            _draw_lines(picture, edge[inside], column_first[inside], column_last[inside], colour, True)
        for edge in (x0, x1 - 1):
            inside = keep & (edge >= 0) & (edge < width)
            _draw_lines(picture, edge[inside], row_first[inside], row_last[inside], colour, False)


def _map_of_window(tree: Drawable, window: Window, scale: int) -> npt.NDArray[np.uint8]:
    rendered = render_window(tree, window.top, window.left, window.rows, window.columns)
    picture = as_rgb(rendered)
    if scale > 1:
        picture = np.repeat(np.repeat(picture, scale, axis=0), scale, axis=1)
    draw_outlines(picture, leaves(tree, window.top, window.left, window.rows, window.columns), window, scale)
    return picture


def block_map(
    source: TreeSource,
    *old_positional: int,
    top: Optional[int] = None,
    left: Optional[int] = None,
    rows: Optional[int] = None,
    columns: Optional[int] = None,
    window: Optional[Window] = None,
    scale: Optional[int] = None,
) -> npt.NDArray[np.uint8]:
    """An RGB picture of a window of the tree with a one-pixel outline just inside every leaf.

    Constant blocks are outlined in blue, pixel blocks in orange, empty blocks in white. Grey
    is repeated into three channels and alpha dropped. Only the leaves that overlap the window
    are rendered and drawn. By default the picture is enlarged so that the smallest block the
    tree can hold (pixels per block a side; the whole canvas for a tree of one constant block)
    is at least 12 pixels wide, as long as the picture stays within 4096 x 4096 pixels: at
    scale 1 a tree of 4-pixel blocks would be mostly outline.

    Parameters
    ----------
    source : tavok.bim, Encoded, BlockFile, str or os.PathLike
        The tree, or what knows it and its image, as for :func:`tavok_tools.decode`.
    top, left, rows, columns, window : optional
        The window, as for :func:`tavok_tools.decode`: by default the image that ``source``
        knows of, else the whole canvas.
    scale : int, optional
        Enlarge this many times (outlines stay one pixel wide); by default as above, three
        times for 4 pixels per block.
    *old_positional : int
        The old form ``block_map(source, rows, columns, top, left, scale)``: still accepted with
        a DeprecationWarning, and removed in the next release.

    Returns
    -------
    numpy.ndarray
        uint8 (rows x scale, columns x scale, 3).

    Examples
    --------
    >>> import numpy as np, tavok
    >>> tree = tavok.bim(np.zeros((8, 8, 1), np.uint8), 4)   # one constant block
    >>> picture = block_map(tree, scale=1)
    >>> picture.shape, picture[0, 0].tolist(), picture[3, 3].tolist()
    ((8, 8, 3), [0, 160, 255], [0, 0, 0])
    >>> block_map(tree).shape   # by default the block of 8 pixels is drawn 16 wide
    (16, 16, 3)
    """
    if old_positional:
        (top, left, rows, columns), named = window_with_old_positional(
            "block_map", old_positional, ("scale",), top, left, rows, columns
        )
        scale = named.get("scale", scale)
    if scale is not None and scale < 1:
        raise ValueError(f"scale must be at least 1, not {scale}")
    tree, chosen = tree_and_window(source, *window_arguments(top, left, rows, columns, window))
    if scale is None:
        scale = default_map_scale_of(tree, chosen)
    return _map_of_window(tree, chosen, scale)


def block_map_strips(
    tree: Drawable, window: Window, scale: int, strip_bytes: int = STRIP_BYTES
) -> Iterator[npt.NDArray[np.uint8]]:
    """The block map of a window, a strip of canvas rows at a time, top to bottom."""
    step = max(1, strip_bytes // max(1, window.columns * scale * scale * 3))
    for offset in range(0, window.rows, step):
        strip = Window(window.top + offset, window.left, min(step, window.rows - offset), window.columns)
        yield _map_of_window(tree, strip, scale)
