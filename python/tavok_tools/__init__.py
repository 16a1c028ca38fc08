"""Python toolkit for block images: image files, encoding with statistics, decoding, block maps,
threshold tuning and PSNR, on top of the ``tavok`` module and its native companion.

>>> import numpy as np
>>> import tavok_tools
>>> image = np.random.default_rng(1).integers(0, 256, (20, 30, 3), dtype=np.uint8)
>>> encoded = tavok_tools.encode(image, color_threshold=0.0)
>>> bool((tavok_tools.decode(encoded.tree, 20, 30) == image).all())
True
"""

from tavok_tools.blockmap import block_map
from tavok_tools.canvas import Window, canvas_side, image_window
from tavok_tools.encoding import Encoded, encode
from tavok_tools.errors import ImageFileError
from tavok_tools.images import ImageData, read_image, write_image
from tavok_tools.quality import psnr
from tavok_tools.rendering import decode
from tavok_tools.tuning import TargetError, Tuned, tune

__all__ = [
    "Encoded",
    "ImageData",
    "ImageFileError",
    "TargetError",
    "Tuned",
    "Window",
    "block_map",
    "canvas_side",
    "decode",
    "encode",
    "image_window",
    "psnr",
    "read_image",
    "tune",
    "write_image",
]
