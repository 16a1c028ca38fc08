"""The image of a block file or tree, read a window at a time in the image's own coordinates:
the trailer's image window of the canvas, not the padded canvas around it."""

from __future__ import annotations

import dataclasses
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

from tavok_tools.drawing.sources import Drawable, TreeSource, render_window, tree_and_image_size
from tavok_tools.large.lazy_files import LazyBlockFile
from tavok_tools.trees.canvas import Window, image_window


@dataclasses.dataclass(frozen=True)
class ImageWindows:
    """Reads windows of the image that sits at ``window`` of the canvas of ``drawable``. A lazy
    file pickles as its path or URL, so tasks in other processes read it there."""

    drawable: Drawable
    window: Window
    channels: int

    @property
    def shape(self) -> Tuple[int, int, int]:
        return (self.window.rows, self.window.columns, self.channels)

    def read(self, top: int, left: int, rows: int, columns: int) -> npt.NDArray[np.uint8]:
        return render_window(self.drawable, self.window.top + top, self.window.left + left, rows, columns)

    @property
    def travels(self) -> bool:
        """Whether tasks in other processes can read it: a lazy file opens again there."""
        return isinstance(self.drawable, LazyBlockFile)


def image_windows(source: TreeSource) -> ImageWindows:
    """The image of ``source``: the window its trailer names (an :class:`Encoded` knows its own),
    else the whole canvas. A path is opened lazily, not loaded."""
    drawable, size = tree_and_image_size(source)
    side = drawable.resolution()
    rows, columns = size if size is not None else (side, side)
    channels: Optional[int] = getattr(drawable, "channels", None)
    if channels is None:
        channels = int(render_window(drawable, 0, 0, 1, 1).shape[2])
    return ImageWindows(drawable, image_window(drawable, rows, columns), int(channels))
