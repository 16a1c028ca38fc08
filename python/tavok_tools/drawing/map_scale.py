"""The scale of a block map drawn without one: large enough for its outlines to leave most of
every block to the picture."""

import math

from tavok_tools.drawing.sources import Drawable
from tavok_tools.trees.canvas import Window

# Every leaf has a one-pixel outline just inside its edges, so a block drawn w pixels wide keeps
# ((w - 2) / w)^2 of itself for the picture: about 70% at 12 pixels, none at 2.
SMALLEST_BLOCK_PIXELS = 12
# The default enlarges a map no further than this many pixels (4096 x 4096); an image larger
# than that at scale 1 is drawn at scale 1.
DEFAULT_MAP_PIXELS = 1 << 24


def default_map_scale(smallest_block: int, rows: int, columns: int) -> int:
    """The scale that draws a block of ``smallest_block`` pixels a side at least
    SMALLEST_BLOCK_PIXELS wide, lowered so that a window of ``rows`` x ``columns`` stays within
    DEFAULT_MAP_PIXELS; at least 1."""
    wanted = -(-SMALLEST_BLOCK_PIXELS // max(1, smallest_block))
    fitting = math.isqrt(DEFAULT_MAP_PIXELS // max(1, rows * columns))
    return max(1, min(wanted, fitting))


def default_map_scale_of(tree: Drawable, window: Window) -> int:
    """The default scale of the block map of a window of ``tree``, whose smallest blocks are its
    pixel blocks, or its one constant block when it has no pixel blocks (pixels per block 0)."""
    smallest_block = tree.pixels_per_block() or tree.resolution()
    return default_map_scale(smallest_block, window.rows, window.columns)
