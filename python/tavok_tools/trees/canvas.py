"""Where an image sits on the square canvas of its tree."""

from __future__ import annotations

from typing import NamedTuple, Protocol


class Square(Protocol):
    """What has a square canvas: a tavok.bim, or a block file opened lazily."""

    def resolution(self) -> int: ...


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
    at least max(rows, columns). ValueError when no such canvas exists (pixels_per_block 0, or
    blocks_per_block below 2 for an image larger than one pixel block).

    >>> canvas_side(3, 5, 2, 2)
    8
    """
    side = pixels_per_block
    while side < max(rows, columns):
        if side == 0 or blocks_per_block < 2:
            raise ValueError(
                f"no canvas of {pixels_per_block} pixels per block and {blocks_per_block} blocks per block "
                f"holds an image of {columns}x{rows}"
            )
        side *= blocks_per_block
    return side


def image_window(tree: Square, rows: int, columns: int) -> Window:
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


def whole_canvas(tree: Square) -> Window:
    side = tree.resolution()
    return Window(0, 0, side, side)
