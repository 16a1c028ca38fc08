"""Reading image files into (rows, columns, channels) byte arrays and writing them back, via Pillow."""

import os
from typing import Dict

import numpy as np

from tavok_cli.atomic import atomic_output
from tavok_cli.errors import CliError, describe_error

try:
    from PIL import Image, ImageOps, UnidentifiedImageError
except ImportError:  # pragma: no cover - depends on the installed extras
    Image = None  # type: ignore[assignment]

# Pillow modes whose bytes the tree keeps as they are, and their channel counts.
_KEPT_MODES: Dict[str, int] = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}

# Every other mode is converted to the nearest kept one.
_CONVERTED_MODES: Dict[str, str] = {
    "1": "L",
    "P": "RGB",  # palette images with transparency become RGBA, see _to_kept_mode
    "PA": "RGBA",
    "La": "LA",
    "RGBa": "RGBA",
    "RGBX": "RGB",
    "CMYK": "RGB",
    "YCbCr": "RGB",
    "LAB": "RGB",
    "HSV": "RGB",
}


def require_pillow() -> None:
    if Image is None:
        raise CliError('reading and writing images needs Pillow: pip install "tavok[cli]"')


def _to_kept_mode(image: "Image.Image") -> "Image.Image":
    mode = image.mode
    if mode in _KEPT_MODES:
        return image
    if mode == "P":
        return image.convert("RGBA" if "transparency" in image.info else "RGB")
    if mode in _CONVERTED_MODES:
        return image.convert(_CONVERTED_MODES[mode])
    if mode.startswith("I;16") or mode == "I":
        # 16-bit grey keeps its top byte; 'I' is how Pillow opens 16-bit PNGs.
        wide = np.asarray(image).astype(np.int64)
        return Image.fromarray((np.clip(wide, 0, 65535) >> 8).astype(np.uint8))
    if mode == "F":
        return Image.fromarray(np.clip(np.asarray(image), 0, 255).astype(np.uint8))
    return image.convert("RGB")


def read_image(path: str) -> np.ndarray:
    """Grey, grey with alpha, RGB and RGBA keep 1, 2, 3 and 4 channels; other modes are converted."""
    require_pillow()
    try:
        with Image.open(path) as opened:
            image = ImageOps.exif_transpose(opened)
            image.load()
            image = _to_kept_mode(image)
    except UnidentifiedImageError:
        raise CliError(f"cannot read {path}: not an image file that Pillow recognises") from None
    except (Image.DecompressionBombError, OSError, SyntaxError, ValueError) as error:
        # Pillow reports damaged image data with any of these.
        raise CliError(f"cannot read {path}: {describe_error(error)}") from None
    array = np.asarray(image, dtype=np.uint8)
    if array.ndim == 2:
        array = array[:, :, np.newaxis]
    return np.ascontiguousarray(array)


def is_image_name(path: str) -> bool:
    """Whether the name ends with the extension of an image format that Pillow knows."""
    require_pillow()
    return os.path.splitext(path)[1].lower() in Image.registered_extensions()


def is_image_file(path: str) -> bool:
    """Whether the file's name or its first bytes are those of an image format that Pillow knows;
    the image data is not checked."""
    if is_image_name(path):
        return True
    try:
        with Image.open(path):
            return True
    except (UnidentifiedImageError, OSError):
        return False


def image_format(path: str) -> str:
    """The Pillow format that the extension of ``path`` asks for."""
    require_pillow()
    extension = os.path.splitext(path)[1].lower()
    format_name = Image.registered_extensions().get(extension)
    if format_name is None or format_name not in Image.SAVE:
        raise CliError(f"cannot tell an image format from the name {path}: use an extension such as .png")
    return format_name


def write_image(array: np.ndarray, path: str) -> None:
    """Writes a (rows, columns, channels) byte array in the format that the extension of ``path`` names."""
    format_name = image_format(path)
    channels = array.shape[2]
    if channels not in _KEPT_MODES.values():
        raise CliError(f"cannot write {path}: an image file cannot hold {channels} channels")
    # Pillow picks L, LA, RGB or RGBA from the shape.
    image = Image.fromarray(np.ascontiguousarray(array[:, :, 0] if channels == 1 else array))
    try:
        with atomic_output(path) as temporary:
            image.save(temporary, format=format_name)
    except (OSError, ValueError, KeyError) as error:
        raise CliError(f"cannot write {path}: {describe_error(error)}") from None
