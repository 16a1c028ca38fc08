"""Box averages of an image computed the plain way, for the tests of the exports' levels."""

import numpy as np


def box_average(image, level):
    """Level ``level``: each pixel the mean of the image pixels in its 2^level square (those in
    the image), rounded half up."""
    step = 1 << level
    rows, columns, channels = image.shape
    out_rows, out_columns = -(-rows // step), -(-columns // step)
    padded = np.zeros((out_rows * step, out_columns * step, channels), np.int64)
    padded[:rows, :columns] = image
    sums = padded.reshape(out_rows, step, out_columns, step, channels).sum(axis=(1, 3))
    inside = np.zeros((out_rows * step, out_columns * step), np.int64)
    inside[:rows, :columns] = 1
    counts = inside.reshape(out_rows, step, out_columns, step).sum(axis=(1, 3))[:, :, None]
    return ((2 * sums + counts) // (2 * counts)).astype(np.uint8)
