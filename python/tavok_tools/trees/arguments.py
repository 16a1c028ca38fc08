"""The toolkit's checks of an image and the tree parameters, in its own words, before the
``tavok`` module sees them."""

from __future__ import annotations

import math
import numbers
from typing import Tuple

import numpy as np
import numpy.typing as npt

_FLOAT_ADVICE = (
    "; a float image in 0..1 becomes bytes with (np.clip(image, 0, 1) * 255).round().astype(np.uint8)"
)


def image_pixels(pixels: object) -> npt.NDArray[np.uint8]:
    """``pixels`` as a (rows, columns, channels) uint8 array: a 2-D array is one channel of grey,
    as :func:`tavok_tools.write_image` takes it (a view, nothing copied). TypeError otherwise,
    which says how to convert a float image; ValueError when it has no pixels."""
    if isinstance(pixels, np.ndarray) and pixels.dtype == np.uint8 and pixels.ndim in (2, 3):
        check_has_pixels("pixels", pixels.shape)
        return pixels[:, :, np.newaxis] if pixels.ndim == 2 else pixels
    if not isinstance(pixels, np.ndarray):
        described = type(pixels).__name__
    else:
        described = f"an array of {pixels.dtype} with {pixels.ndim} dimensions"
    advice = _FLOAT_ADVICE if isinstance(pixels, np.ndarray) and pixels.dtype.kind == "f" else ""
    raise TypeError(
        f"pixels must be a uint8 array of shape (rows, columns[, channels]), not {described}{advice}"
    )


def check_has_pixels(name: str, shape: Tuple[int, ...]) -> None:
    """ValueError, naming the image and its shape, when it has no rows, columns or channels."""
    if 0 in shape:
        raise ValueError(
            f"{name} has shape {tuple(shape)}, which holds no pixels: an image needs at least one row, "
            "one column and one channel"
        )


def _whole_number(name: str, value: object, least: int) -> None:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, not {value}")


def check_tree_parameters(
    pixels_per_block: object, blocks_per_block: object, color_threshold: object
) -> None:
    """TypeError or ValueError, naming the argument, for parameters that make no tree."""
    _whole_number("pixels_per_block", pixels_per_block, 1)
    _whole_number("blocks_per_block", blocks_per_block, 1)
    if isinstance(color_threshold, bool) or not isinstance(color_threshold, numbers.Real):
        raise TypeError(f"color_threshold must be a number, not {color_threshold!r}")
    if math.isnan(color_threshold) or color_threshold < 0:
        raise ValueError(f"color_threshold must be 0 or more, not {color_threshold}")
