"""The image formats that bench_formats.py compares, each written to a file and read back into an
array the same way: the compressed block file (lossless build), PNG, QOI, WebP lossless and JPEG
XL lossless, plus the lossy JPEG and WebP of the rate-distortion table."""

import io
from typing import Callable, List, NamedTuple, Optional

import numpy as np
import qoi
from PIL import Image

import tavok_tools
from tavok_tools import _native

try:
    import imagecodecs
except ImportError:
    imagecodecs = None

PIXELS_PER_BLOCK = 4
BLOCKS_PER_BLOCK = 2
JPEG_XL_EFFORT = 1


class LosslessCodec(NamedTuple):
    name: str
    suffix: str
    write: Callable[[np.ndarray, str], None]
    read: Callable[[str], np.ndarray]


def tavok_write(image: np.ndarray, path: str) -> None:
    """Build + compress on one thread, as the one-CPU figures count it."""
    rows, columns, _ = image.shape
    tree = _native.build(image, PIXELS_PER_BLOCK, BLOCKS_PER_BLOCK, 0.0, threads=1, exact=True)
    _native.save(tree, path, 1, (rows, columns, 0.0, True), True)


def tavok_read(path: str) -> np.ndarray:
    """Load + render on one thread; the image is the window of the canvas that its trailer names."""
    tree, trailer = _native.load_block_file(path, 1)
    canvas = _native.render(tree, 1)
    window = tavok_tools.image_window(tree, trailer[0], trailer[1])
    return canvas[window.top : window.top + window.rows, window.left : window.left + window.columns]


def pillow_write(**options: object) -> Callable[[np.ndarray, str], None]:
    def write(image: np.ndarray, path: str) -> None:
        Image.fromarray(image).save(path, **options)

    return write


def pillow_read(path: "str | io.BytesIO") -> np.ndarray:
    with Image.open(path) as opened:
        return np.asarray(opened)


def jpeg_xl_write(image: np.ndarray, path: str) -> None:
    data = imagecodecs.jpegxl_encode(image, lossless=True, effort=JPEG_XL_EFFORT, numthreads=1)
    with open(path, "wb") as out:
        out.write(data)


def jpeg_xl_read(path: str) -> np.ndarray:
    with open(path, "rb") as file:
        return imagecodecs.jpegxl_decode(file.read(), numthreads=1)


def jpeg_xl_missing() -> Optional[str]:
    """Why JPEG XL has no column, or None when it has one."""
    if imagecodecs is None:
        return "imagecodecs is not installed (pip install imagecodecs)"
    if not imagecodecs.JPEGXL.available:
        return "this imagecodecs was built without JPEG XL"
    return None


def lossless_codecs() -> List[LosslessCodec]:
    codecs = [
        LosslessCodec("tavok", "bim", tavok_write, tavok_read),
        LosslessCodec("PNG", "png", pillow_write(format="PNG"), pillow_read),
        LosslessCodec("QOI", "qoi", lambda image, path: qoi.write(path, image), qoi.read),
        LosslessCodec("WebP", "webp", pillow_write(format="WEBP", lossless=True), pillow_read),
    ]
    if jpeg_xl_missing() is None:
        codecs.append(LosslessCodec("JPEG XL e1", "jxl", jpeg_xl_write, jpeg_xl_read))
    return codecs


def lossy_pillow(image: np.ndarray, quality: int, **options: object) -> "tuple[int, np.ndarray]":
    """The bytes of a lossy Pillow encoding and the image it decodes to."""
    buffer = io.BytesIO()
    Image.fromarray(image).save(buffer, quality=quality, **options)
    size = buffer.tell()
    buffer.seek(0)
    return size, pillow_read(buffer)


def jpeg_444(image: np.ndarray, quality: int) -> "tuple[int, np.ndarray]":
    return lossy_pillow(image, quality, format="JPEG", subsampling=0)


def webp_lossy(image: np.ndarray, quality: int) -> "tuple[int, np.ndarray]":
    return lossy_pillow(image, quality, format="WEBP")
