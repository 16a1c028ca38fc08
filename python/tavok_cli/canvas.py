"""Where an image sits on its square canvas, and how far a rendering is from it."""

import math

import numpy as np

from tavok_cli.errors import CliError

CANVAS_HELP = (
    "The tree covers a square canvas of side pixels-per-block x blocks-per-block^k, the smallest "
    "that holds the image; the image sits in its middle on black, with its top-left pixel at row "
    "(side-height)//2 and column (side-width)//2, so an odd margin puts its extra row at "
    "the bottom and its extra column at the right."
)


def centred_crop(canvas: np.ndarray, width: int, height: int) -> np.ndarray:
    """The image of the given size that the canvas holds in its middle."""
    side = canvas.shape[0]
    if width > side or height > side:
        raise CliError(f"cannot crop {width}x{height} out of a canvas of side {side}")
    top = (side - height) // 2
    left = (side - width) // 2
    return canvas[top : top + height, left : left + width]


def psnr(original: np.ndarray, rendered: np.ndarray) -> float:
    """Peak signal-to-noise ratio in dB over all channels; infinite for identical images."""
    difference = original.astype(np.float64) - rendered.astype(np.float64)
    mean_square = float(np.mean(difference * difference))
    if mean_square == 0:
        return math.inf
    return 10 * math.log10(255.0**2 / mean_square)


def format_psnr(value: float) -> str:
    return "inf dB (exact)" if math.isinf(value) else f"{value:.2f} dB"


def rendering_psnr(image: np.ndarray, canvas: np.ndarray) -> float:
    rows, columns = image.shape[:2]
    return psnr(image, centred_crop(canvas, columns, rows))
