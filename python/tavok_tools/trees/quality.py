"""PSNR of an image against another image or against a tree, summed in integers."""

from __future__ import annotations

import math
from typing import Union

import numpy as np
import numpy.typing as npt

import tavok
import tavok_tools._native as _native
from tavok_tools.trees.canvas import image_window

# Rows compared at a time: the differences of a strip are the only temporary.
_STRIP_VALUES = 1 << 20


def psnr_of_sse(sse: int, values: int) -> float:
    """10 log10(255^2 / (sse / values)) in dB; infinite when sse is 0."""
    if sse == 0:
        return math.inf
    return 10 * math.log10(255.0**2 * values / sse)


def psnr(image: npt.NDArray[np.uint8], other: Union[npt.NDArray[np.uint8], tavok.bim]) -> float:
    """Peak signal-to-noise ratio of ``other`` against ``image``, in dB over every channel.

    Parameters
    ----------
    image : numpy.ndarray
        uint8 (rows, columns, channels): the reference.
    other : numpy.ndarray or tavok.bim
        An array of the same shape, or a tree built from ``image``: then its rendering of the
        image's window in the middle of the canvas is compared, without rendering it.

    Returns
    -------
    float
        10 log10(255^2 / MSE), MSE the mean of the squared differences of all values;
        ``math.inf`` when they are equal.

    Examples
    --------
    >>> import numpy as np
    >>> a = np.zeros((2, 2, 1), np.uint8)
    >>> round(psnr(a, a + 1), 2)
    48.13
    """
    if isinstance(other, tavok.bim):
        rows, columns = image.shape[:2]
        window = image_window(other, rows, columns)
        return _native.squared_error(other, image, window.top, window.left)["psnr_total"]
    if image.shape != other.shape:
        raise ValueError(f"cannot compare images of shapes {image.shape} and {other.shape}")
    rows = image.shape[0]
    step = max(1, _STRIP_VALUES // max(1, image[:1].size))
    sse = 0
    for top in range(0, rows, step):
        difference = (image[top : top + step].astype(np.int64) - other[top : top + step]).ravel()
        sse += int(np.dot(difference, difference))
    return psnr_of_sse(sse, image.size)
