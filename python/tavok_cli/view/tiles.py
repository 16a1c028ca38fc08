"""Map tiles: square pictures of a window of what is shown, enlarged or reduced by the zoom.

Zoom 0 shows one pixel per tile pixel; zoom z > 0 enlarges 2^z times, and zoom z < 0 reduces:
each tile pixel is then the average of 2^-z x 2^-z pixels (an overview). Tile (x, y) at zoom z
covers the pixels from column x * span and row y * span, span = TILE_SIDE / 2^z, as a map in
pixel coordinates numbers them. A tile that reaches past the shown area is transparent there.
"""

from __future__ import annotations

import io
from typing import TYPE_CHECKING, Any, Optional, Protocol, Tuple

import numpy as np
import numpy.typing as npt

from tavok_cli.view.requests import NotFound, Reply, png_reply
from tavok_tools.drawing.blockmap import as_rgb, draw_outlines
from tavok_tools.drawing.sources import Drawable, leaves, render_window
from tavok_tools.files.png import PngStripWriter
from tavok_tools.large.lazy_files import LazyBlockFile
from tavok_tools.trees.canvas import Window

if TYPE_CHECKING:
    from tavok_tools._native import _Leaves as Leaves

Pixels = npt.NDArray[np.uint8]

TILE_SIDE = 256
# The deepest zoom: one pixel shown 32 x 32 times.
MAX_ZOOM = 5
# Pixels of a window rendered at a time for an overview, so that a tile of a large window holds
# one piece at a time, not the window.
_PIECE_PIXELS = 1 << 21


class TileSource(Protocol):
    """What tiles are cut from: an area of rows x columns pixels, in its own coordinates."""

    @property
    def rows(self) -> int: ...

    @property
    def columns(self) -> int: ...

    def render(self, window: Window) -> Pixels:
        """The window's pixels, (rows, columns, channels)."""

    def overview(self, window: Window, step: int) -> Pixels:
        """The window reduced ``step`` times: each pixel the rounded average of step x step."""

    def leaves(self, window: Window) -> Optional[Leaves]:
        """The leaves over the window, in the area's coordinates; None when there is no tree."""


def _block_sums(pixels: Pixels, step: int) -> npt.NDArray[Any]:
    """Sums of each step x step block of pixels, padded with zeros to whole blocks.

    Added a row (then a column) of blocks at a time in the narrowest type that holds the sums:
    many times faster than summing along reshaped axes, which goes through a wide type per pixel.
    """
    rows, columns, channels = pixels.shape
    bands, across = -(-rows // step), -(-columns // step)
    if (bands * step, across * step) != (rows, columns):
        padded = np.zeros((bands * step, across * step, channels), dtype=np.uint8)
        padded[:rows, :columns] = pixels
        pixels = padded
    by_rows = pixels.reshape(bands, step, across * step, channels)
    down: npt.NDArray[Any] = by_rows[:, 0].astype(np.uint16 if 255 * step < 1 << 16 else np.uint32)
    for offset in range(1, step):
        down += by_rows[:, offset]
    by_columns = down.reshape(bands, across, step, channels)
    sums: npt.NDArray[Any] = by_columns[:, :, 0].astype(
        np.uint32 if 255 * step * step < 1 << 32 else np.uint64
    )
    for offset in range(1, step):
        sums += by_columns[:, :, offset]
    return sums


def reduced(source: TileSource, window: Window, step: int) -> Pixels:
    """The overview of a window from ``source.render``, each pixel the average of step x step
    pixels rounded half up; the last row and column of blocks average only the pixels they have.
    Rendered a piece of about _PIECE_PIXELS (or one block) at a time."""
    bands, across = -(-window.rows // step), -(-window.columns // step)
    blocks_across = min(across, max(1, _PIECE_PIXELS // (step * step)))
    blocks_down = max(1, _PIECE_PIXELS // (step * step * blocks_across))
    out: Optional[Pixels] = None
    for band in range(0, bands, blocks_down):
        for block in range(0, across, blocks_across):
            top, left = band * step, block * step
            piece = source.render(
                Window(
                    window.top + top,
                    window.left + left,
                    min(blocks_down * step, window.rows - top),
                    min(blocks_across * step, window.columns - left),
                )
            )
            if out is None:
                out = np.empty((bands, across, piece.shape[2]), dtype=np.uint8)
            heights = np.minimum(step, piece.shape[0] - np.arange(0, piece.shape[0], step))
            widths = np.minimum(step, piece.shape[1] - np.arange(0, piece.shape[1], step))
            counts = (heights[:, None] * widths[None, :])[:, :, None]
            sums = _block_sums(piece, step)
            out[band : band + sums.shape[0], block : block + sums.shape[1]] = (sums + counts // 2) // counts
    assert out is not None
    return out


class ArrayTiles:
    """Tiles of an image held as an array."""

    def __init__(self, pixels: Pixels) -> None:
        self.pixels = pixels
        self.rows, self.columns = pixels.shape[:2]

    def render(self, window: Window) -> Pixels:
        return self.pixels[window.top : window.top + window.rows, window.left : window.left + window.columns]

    def overview(self, window: Window, step: int) -> Pixels:
        return reduced(self, window, step)

    def leaves(self, window: Window) -> Optional[Leaves]:
        return None


class TreeTiles:
    """Tiles of an area of a tree's canvas (the image, or the whole canvas), rendered on demand
    from a tree in memory or from a block file read where the tiles lie."""

    def __init__(self, tree: Drawable, area: Window) -> None:
        self.tree = tree
        self.area = area
        self.rows, self.columns = area.rows, area.columns

    def render(self, window: Window) -> Pixels:
        return render_window(
            self.tree, self.area.top + window.top, self.area.left + window.left, window.rows, window.columns
        )

    def overview(self, window: Window, step: int) -> Pixels:
        top, left = self.area.top + window.top, self.area.left + window.left
        if not isinstance(self.tree, LazyBlockFile) or top % step or left % step:
            return reduced(self, window, step)
        # Whole cells lie on the canvas's own grid of the step: the file's overview sums them
        # from its index. Cells cut short by the window's edge average only what they have.
        whole_rows, whole_columns = window.rows // step, window.columns // step
        bands, across = -(-window.rows // step), -(-window.columns // step)
        pixels = np.empty((bands, across, self.tree.channels), dtype=np.uint8)
        if whole_rows and whole_columns:
            pixels[:whole_rows, :whole_columns] = self.tree.overview(
                step, top // step, left // step, whole_rows, whole_columns
            )
        if whole_rows < bands:
            below = Window(
                window.top + whole_rows * step, window.left, window.rows - whole_rows * step, window.columns
            )
            pixels[whole_rows:] = reduced(self, below, step)
        if whole_rows and whole_columns < across:
            beside = Window(
                window.top,
                window.left + whole_columns * step,
                whole_rows * step,
                window.columns - whole_columns * step,
            )
            pixels[:whole_rows, whole_columns:] = reduced(self, beside, step)
        return pixels

    def leaves(self, window: Window) -> Optional[Leaves]:
        found = leaves(
            self.tree, self.area.top + window.top, self.area.left + window.left, window.rows, window.columns
        )
        found["row"] -= self.area.top
        found["column"] -= self.area.left
        return found


def _scale_and_step(zoom: int) -> Tuple[int, int]:
    """Tile pixels per source pixel at ``zoom`` as (enlargement, reduction): one of them is 1."""
    return (2**zoom, 1) if zoom >= 0 else (1, 2**-zoom)


def tile_span(zoom: int) -> int:
    """Source pixels across a tile at ``zoom`` (at most MAX_ZOOM)."""
    scale, step = _scale_and_step(zoom)
    return TILE_SIDE * step // scale


def tile_count(side: int, zoom: int) -> int:
    """Tiles along a side of ``side`` pixels at ``zoom``."""
    return -(-side // tile_span(zoom))


def min_zoom(source: TileSource) -> int:
    """The zoom at which the whole area fits in one tile."""
    zoom = 0
    while tile_span(zoom) < max(source.rows, source.columns):
        zoom -= 1
    return zoom


def tile(source: TileSource, zoom: int, x: int, y: int, outlines: bool = False, alpha: bool = True) -> Pixels:
    """The RGBA tile (x, y) at ``zoom``: grey repeated into three channels, the source's alpha
    kept when ``alpha`` (else opaque), and with ``outlines`` every leaf outlined as in a block map
    (opaque then, so that transparent blocks stay visible). Areas past the source are transparent.
    The tile must overlap the source."""
    scale, step = _scale_and_step(zoom)
    span = tile_span(zoom)
    top, left = y * span, x * span
    window = Window(top, left, min(span, source.rows - top), min(span, source.columns - left))
    pixels = source.render(window) if step == 1 else source.overview(window, step)
    if scale > 1:
        pixels = np.repeat(np.repeat(pixels, scale, axis=0), scale, axis=1)
    picture = np.zeros((TILE_SIDE, TILE_SIDE, 4), dtype=np.uint8)
    height, width = pixels.shape[:2]
    shown = picture[:height, :width]
    shown[:, :, :3] = as_rgb(pixels)
    keeps_alpha = alpha and not outlines and pixels.shape[2] in (2, 4)
    shown[:, :, 3] = pixels[:, :, -1] if keeps_alpha else 255
    if outlines:
        found = source.leaves(window)
        if found is not None:
            draw_outlines(shown[:, :, :3], found, window, scale, step)
    return picture


def png_bytes(picture: Pixels) -> bytes:
    """The picture as a PNG file's bytes."""
    buffer = io.BytesIO()
    rows, columns, channels = picture.shape
    writer = PngStripWriter(buffer, rows, columns, channels)
    writer.write(picture)
    writer.close()
    return buffer.getvalue()


def check_tile(source: TileSource, zoom: int, x: int, y: int) -> None:
    """NotFound for a zoom or a tile outside the source."""
    lowest = min_zoom(source)
    if not lowest <= zoom <= MAX_ZOOM:
        raise NotFound(f"zoom {zoom} lies outside {lowest}..{MAX_ZOOM}")
    across, down = tile_count(source.columns, zoom), tile_count(source.rows, zoom)
    if x >= across or y >= down:
        raise NotFound(f"tile ({x}, {y}) lies outside the {across} x {down} tiles of zoom {zoom}")


def tile_reply(source: TileSource, zoom: int, x: int, y: int, outlines: bool, alpha: bool = True) -> Reply:
    """The PNG of a tile; NotFound for a zoom or a tile outside the source."""
    check_tile(source, zoom, x, y)
    return png_reply(png_bytes(tile(source, zoom, x, y, outlines, alpha)))
