"""Where an image sits on the square canvas of its tree."""

from __future__ import annotations

from typing import NamedTuple

import tavok


class Window(NamedTuple):
    """A rectangle of the canvas: its top-left pixel and its size."""

    top: int
    left: int
    rows: int
    columns: int

    @property
    def pixels(self) -> int:
        return self.rows * self.columns


def canvas_side(rows: int, columns: int, pixels_per_block: int, blocks_per_block: int) -> int:
    """The side of the canvas that holds an image: pixels_per_block x blocks_per_block^k, the smallest
    at least max(rows, columns)."""
    side = pixels_per_block
    while side < max(rows, columns):
        side *= blocks_per_block
    return side


def image_window(tree: tavok.bim, rows: int, columns: int) -> Window:
    """The window in which a tree's canvas holds an image of rows x columns.

    The image sits in the middle: its top-left pixel is at row (side - rows) // 2 and column
    (side - columns) // 2, so an odd margin puts its extra row at the bottom and its extra
    column at the right. ValueError when the image is larger than the canvas.

    >>> import numpy as np, tavok
    >>> image_window(tavok.bim(np.zeros((3, 5, 1), np.uint8), 2), 3, 5)
    Window(top=2, left=1, rows=3, columns=5)
    """
    side = tree.resolution()
    if rows > side or columns > side:
        raise ValueError(f"an image of {columns}x{rows} does not fit on a canvas of side {side}")
    return Window((side - rows) // 2, (side - columns) // 2, rows, columns)


def whole_canvas(tree: tavok.bim) -> Window:
    side = tree.resolution()
    return Window(0, 0, side, side)
