"""A picture of the tree: the rendered canvas with the outline of every leaf drawn over it."""

from collections import defaultdict
from typing import Dict, List, Sequence, Tuple

import numpy as np

from tavok_cli.blockfile import CONSTANT, EMPTY, PIXEL, Record

OUTLINE_COLOURS: Dict[str, Tuple[int, int, int]] = {
    CONSTANT: (0, 160, 255),  # blue
    PIXEL: (255, 80, 0),  # orange
    EMPTY: (255, 255, 255),  # only hand-made files have empty blocks
}


def as_rgb(canvas: np.ndarray) -> np.ndarray:
    """Grey (with or without alpha) becomes three equal channels; alpha is dropped so that
    transparent blocks stay visible."""
    channels = canvas.shape[2]
    if channels >= 3:
        return canvas[:, :, :3].copy()
    if channels == 0:
        return np.zeros(canvas.shape[:2] + (3,), dtype=np.uint8)
    return np.repeat(canvas[:, :, :1], 3, axis=2)


def draw_block_map(canvas: np.ndarray, leaves: Sequence[Record], scale: int = 1) -> np.ndarray:
    """An RGB picture of side canvas-side x scale in which every leaf's square has a one-pixel
    outline just inside its border, in the colour of its kind."""
    picture = as_rgb(canvas)
    if scale > 1:
        picture = np.repeat(np.repeat(picture, scale, axis=0), scale, axis=1)
    # Leaves of one kind and side are drawn together, each edge with one indexed assignment.
    groups: Dict[Tuple[str, int], List[Tuple[int, int]]] = defaultdict(list)
    for leaf in leaves:
        groups[leaf.kind, leaf.side].append((leaf.row, leaf.column))
    for (kind, side), corners in groups.items():
        length = side * scale
        if length == 0:
            continue
        colour = OUTLINE_COLOURS[kind]
        top_left = np.array(corners, dtype=np.int64) * scale
        rows = top_left[:, :1]
        columns = top_left[:, 1:]
        along = np.arange(length)
        picture[rows, columns + along] = colour
        picture[rows + length - 1, columns + along] = colour
        picture[rows + along, columns] = colour
        picture[rows + along, columns + length - 1] = colour
    return picture
