"""Texts about where an image sits on its canvas, and how PSNR is shown."""

import math

CANVAS_HELP = (
    "The tree covers a square canvas of side pixels-per-block x blocks-per-block^k, the smallest "
    "that holds the image; the image sits in its middle on black, with its top-left pixel at row "
    "(side-height)//2 and column (side-width)//2, so an odd margin puts its extra row at "
    "the bottom and its extra column at the right."
)


def format_psnr(value: float) -> str:
    return "inf dB (exact)" if math.isinf(value) else f"{value:.2f} dB"
