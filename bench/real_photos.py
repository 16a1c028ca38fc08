"""Real photographs for the benchmarks: the colour photos that scikit-image ships (the `bench`
extra installs it), each scaled to a square cell with Pillow, laid out as a mosaic or handed out
as tiles."""

import os

import numpy as np

PHOTOS = (
    "astronaut.png",
    "chelsea.png",
    "coffee.png",
    "rocket.jpg",
    "hubble_deep_field.jpg",
    "ihc.png",
    "motorcycle_left.png",
    "retina.jpg",
    "color.png",
)


def _photo(name, side):
    import skimage
    from PIL import Image

    path = os.path.join(os.path.dirname(skimage.__file__), "data", name)
    with Image.open(path) as opened:
        return np.asarray(opened.convert("RGB").resize((side, side), Image.Resampling.LANCZOS))


def photo_tiles(count, side=1024, first=0):
    """count photos, each scaled to side x side, taken in turn from the list (starting at first)."""
    return [_photo(PHOTOS[(first + k) % len(PHOTOS)], side) for k in range(count)]


def photo_mosaic(side, cell=1024, first=0):
    """A side x side mosaic of cell x cell photos, row by row, the photos taken in turn."""
    per_row = -(-side // cell)
    tiles = photo_tiles(min(per_row * per_row, len(PHOTOS)), cell, first)
    mosaic = np.empty((side, side, 3), np.uint8)
    for k in range(per_row * per_row):
        top, left = divmod(k, per_row)
        block = tiles[k % len(tiles)]
        rows, columns = mosaic[top * cell : (top + 1) * cell, left * cell : (left + 1) * cell].shape[:2]
        mosaic[top * cell : top * cell + rows, left * cell : left * cell + columns] = block[:rows, :columns]
    return mosaic
