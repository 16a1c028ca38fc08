"""Image files in and out as (rows, columns, channels) uint8 arrays, every mode conversion stated.

Grey, grey with alpha, RGB and RGBA images (Pillow modes L, LA, RGB, RGBA) keep their bytes and
1, 2, 3 or 4 channels. Every other mode is converted, and :attr:`ImageData.conversion` says how:

- 16-bit grey (I;16 and its byte orders) is scaled from 16 bits: ``round(value / 257)``, so
  0..65535 becomes 0..255 and a 16-bit copy of 8-bit data (``value * 257``) gives the bytes back;
- 32-bit integer images (mode I) whose values lie in 0..255 keep them; those within 0..65535 are
  scaled from 16 bits as above; any other range is stretched from its minimum..maximum to 0..255,
  ``round((value - min) * 255 / (max - min))``;
- floating-point images (mode F) within 0..1 are scaled by 255 and rounded; within 0..255 they
  are rounded; any other range is stretched like integers; NaN becomes 0;
- palette images become RGB, or RGBA when they have transparency; 1-bit images grey 0 and 255;
  PA, La, RGBa, RGBX, CMYK, YCbCr, LAB and HSV become RGBA, LA, RGBA, RGB or RGB through Pillow.

An image whose EXIF orientation asks for a rotation or a flip is turned upright first; an image
that needs none is not copied for it. Of an animated image or a multi-page file (GIF, TIFF, WebP),
only the first frame is read, and the conversion says so: "the first of its N frames".
"""

from __future__ import annotations

import dataclasses
import importlib
import os
from typing import IO, TYPE_CHECKING, Callable, Dict, Iterable, Optional, Tuple, Union, cast

import numpy as np
import numpy.typing as npt

from tavok_tools.files.atomic import atomic_output, output_target
from tavok_tools.files.errors import ImageFileError, describe_error, image_file_error
from tavok_tools.files.extras import install_command
from tavok_tools.files.png import PngStripWriter

if TYPE_CHECKING:
    from PIL import Image

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[PathLike, IO[bytes]]
Pixels = npt.NDArray[np.uint8]

# Pillow modes whose bytes are kept as they are, and their channel counts.
KEPT_MODES: Dict[str, int] = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}
_MODE_OF_CHANNELS = {channels: mode for mode, channels in KEPT_MODES.items()}

# Modes that Pillow converts to a kept one.
_PILLOW_CONVERSIONS: Dict[str, str] = {
    "1": "L",
    "PA": "RGBA",
    "La": "LA",
    "RGBa": "RGBA",
    "RGBX": "RGB",
    "CMYK": "RGB",
    "YCbCr": "RGB",
    "LAB": "RGB",
    "HSV": "RGB",
}

_EXIF_ORIENTATION = 0x0112
# Rows converted at a time, so that no conversion holds a second copy of a large image.
_STRIP_BYTES = 4 << 20


@dataclasses.dataclass(frozen=True)
class ImageData:
    """An image as read from a file.

    Attributes
    ----------
    pixels : numpy.ndarray
        uint8, shape (rows, columns, channels), channels 1 to 4; read-only. It may be a strided
        view (RGB keeps Pillow's four bytes per pixel), which ``tavok.bim`` reads in place.
    mode : str
        The Pillow mode of the file's pixels, before any conversion.
    conversion : str or None
        The sentence that says how the file's pixels became bytes, or None when they are kept.
    """

    pixels: Pixels
    mode: str
    conversion: Optional[str]


def require_pillow() -> None:
    """ImageFileError, naming the extra that brings Pillow, when Pillow cannot be imported."""
    try:
        importlib.import_module("PIL.Image")
    except ImportError:
        raise ImageFileError(f"reading and writing images needs Pillow: {install_command('cli')}") from None


def _name(source: Source) -> str:
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    return str(getattr(source, "name", "<stream>"))


def _strips(rows: int, row_bytes: int) -> Iterable[Tuple[int, int]]:
    step = max(1, _STRIP_BYTES // max(row_bytes, 1))
    for top in range(0, rows, step):
        yield top, min(rows, top + step)


def _copy_rows(
    image: "Image.Image", channels: int, convert: Callable[[npt.NDArray[np.generic]], Pixels]
) -> Pixels:
    """The image's pixels as a new uint8 array, a strip of rows at a time."""
    columns, rows = image.size
    out = np.empty((rows, columns, channels), dtype=np.uint8)
    for top, bottom in _strips(rows, columns * 4 * channels):
        strip = np.asarray(image.crop((0, top, columns, bottom)))
        out[top:bottom] = convert(strip).reshape(bottom - top, columns, channels)
    return out


def _as_bytes(values: npt.NDArray[np.generic]) -> Pixels:
    return values.astype(np.uint8, copy=False)


def _scaled_from_16_bits(values: npt.NDArray[np.generic]) -> Pixels:
    # round(v / 257) without floats: 257 is odd, so v / 257 never ends in exactly one half.
    return ((2 * values.astype(np.int64) + 257) // 514).astype(np.uint8)


def _rounded(scale: float) -> Callable[[npt.NDArray[np.generic]], Pixels]:
    def convert(values: npt.NDArray[np.generic]) -> Pixels:
        clean = np.nan_to_num(values.astype(np.float64), nan=0.0)
        return np.clip(np.rint(clean * scale), 0, 255).astype(np.uint8)

    return convert


def _stretched(low: float, high: float) -> Callable[[npt.NDArray[np.generic]], Pixels]:
    span = high - low

    def convert(values: npt.NDArray[np.generic]) -> Pixels:
        clean = np.nan_to_num(values.astype(np.float64), nan=low)
        if span <= 0:
            return np.zeros(clean.shape, dtype=np.uint8)
        return np.clip(np.rint((clean - low) * (255.0 / span)), 0, 255).astype(np.uint8)

    return convert


def _number(value: float) -> str:
    return f"{value:g}"


def _wide_conversion(image: "Image.Image") -> Tuple[Callable[[npt.NDArray[np.generic]], Pixels], str]:
    """The rule for a one-channel image of 16-bit, 32-bit integer or floating-point values."""
    mode = image.mode
    # One band: Pillow gives its (minimum, maximum) as numbers.
    extrema = cast(Tuple[float, float], image.getextrema())
    low, high = float(extrema[0]), float(extrema[1])
    seen = f"mode {mode}, values {_number(low)}..{_number(high)}"
    if mode.startswith("I;16"):
        return _scaled_from_16_bits, f"{seen}: scaled from 16 bits to 8, round(value / 257)"
    if mode == "F" and low >= 0 and high <= 1:
        return _rounded(255.0), f"{seen}: scaled from 0..1 to 0..255, round(value * 255)"
    if low >= 0 and high <= 255:
        if mode == "F":
            return _rounded(1.0), f"{seen}: rounded to whole numbers"
        return _as_bytes, f"{seen}: kept as they are"
    if mode != "F" and low >= 0 and high <= 65535:
        return _scaled_from_16_bits, f"{seen}: scaled from 16 bits to 8, round(value / 257)"
    return (
        _stretched(low, high),
        f"{seen}: stretched to 0..255, round((value - {_number(low)}) * 255 / {_number(high - low)})",
    )


def _upright(image: "Image.Image") -> Tuple["Image.Image", Optional[str]]:
    from PIL import ImageOps

    orientation = image.getexif().get(_EXIF_ORIENTATION, 1)
    if orientation in (None, 1) or not 2 <= int(orientation) <= 8:
        return image, None
    return ImageOps.exif_transpose(image), f"turned upright by its EXIF orientation {orientation}"


# Where Pillow keeps each channel of the kept modes: bytes per pixel and the first channel's
# offset step (LA is stored as L, two unused bytes, A).
_STORAGE: Dict[str, Tuple[int, int]] = {"L": (1, 1), "LA": (4, 3), "RGB": (4, 1), "RGBA": (4, 1)}


def _decode_in_place(opened: "Image.Image") -> Optional[Pixels]:
    """Decodes the file straight into a NumPy buffer and returns a view of its channels, or None
    when Pillow cannot decode this file that way (then the file is loaded as usual).

    Pillow stores RGB with a fourth, unused byte per pixel; handing Pillow's decoder memory that
    NumPy owns, in Pillow's own layout, spares a copy of the whole image. ``tavok.bim`` and the
    native functions read the strided view in place.
    """
    from PIL import ImageFile
    from PIL import _imaging as pillow_core

    mode = opened.mode
    columns, rows = opened.size
    if mode not in _STORAGE or rows == 0 or columns == 0 or not isinstance(opened, ImageFile.ImageFile):
        return None
    pixel_bytes, step = _STORAGE[mode]
    buffer = np.empty(rows * columns * pixel_bytes, dtype=np.uint8)
    try:
        memory = pillow_core.map_buffer(buffer, opened.size, "raw", 0, (mode, columns * pixel_bytes, 1))
    except (AttributeError, TypeError, ValueError):
        return None
    opened.im = memory
    opened.load()
    if opened.im is not memory:
        # The plugin put the pixels elsewhere (a memory map of the file, a converted image).
        return None
    return np.lib.stride_tricks.as_strided(
        buffer,
        shape=(rows, columns, KEPT_MODES[mode]),
        strides=(columns * pixel_bytes, pixel_bytes, step),
        writeable=False,
    )


def _to_pixels(image: "Image.Image") -> Tuple[Pixels, Optional[str]]:
    mode = image.mode
    if mode in KEPT_MODES:
        return _copy_rows(image, KEPT_MODES[mode], _as_bytes), None
    if mode == "P":
        target = "RGBA" if "transparency" in image.info else "RGB"
        converted = image.convert(target)
        return _copy_rows(converted, KEPT_MODES[target], _as_bytes), f"palette image expanded to {target}"
    if mode in _PILLOW_CONVERSIONS:
        target = _PILLOW_CONVERSIONS[mode]
        converted = image.convert(target)
        return _copy_rows(converted, KEPT_MODES[target], _as_bytes), f"mode {mode} converted to {target}"
    if mode in ("I", "F") or mode.startswith("I;16"):
        convert, sentence = _wide_conversion(image)
        return _copy_rows(image, 1, convert), sentence
    converted = image.convert("RGB")
    return _copy_rows(converted, 3, _as_bytes), f"mode {mode} converted to RGB"


def _check_pixel_limit(name: str, columns: int, rows: int, limit: int) -> None:
    pixels = columns * rows
    if pixels > limit:
        raise ImageFileError(
            f"cannot read {name}: the image is {columns}x{rows} = {pixels} pixels, more than the limit of "
            f"{limit}; pass --max-pixels {pixels} to read it anyway"
        )


def read_image(source: Source, max_pixels: Optional[int] = None) -> ImageData:
    """Read an image file into a (rows, columns, channels) uint8 array.

    Parameters
    ----------
    source : str, os.PathLike or binary file object
        The image file; any format that Pillow reads.
    max_pixels : int, optional
        The most pixels the image may have: a larger one is refused from its header, before it
        is decoded (the command's ``--max-pixels``). Pillow's own limit applies as well.

    Returns
    -------
    ImageData
        The pixels, the file's mode and the sentence describing the conversion, if any
        (see the module's documentation for the rules).

    Raises
    ------
    ImageFileError
        When the file is missing, not an image, damaged, above ``max_pixels``, or too large
        for Pillow.

    Examples
    --------
    >>> import io
    >>> from PIL import Image
    >>> stream = io.BytesIO()
    >>> Image.new("I", (3, 2), 200).save(stream, format="TIFF")
    >>> image = read_image(io.BytesIO(stream.getvalue()))
    >>> image.pixels.shape, int(image.pixels.max()), image.conversion
    ((2, 3, 1), 200, 'mode I, values 200..200: kept as they are')
    """
    require_pillow()
    from PIL import Image, UnidentifiedImageError

    name = _name(source)
    try:
        with Image.open(source) as opened:
            if max_pixels is not None:
                _check_pixel_limit(name, *opened.size, max_pixels)
            in_place = _decode_in_place(opened)
            opened.load()
            upright, turned = _upright(opened)
            if in_place is not None and upright is opened:
                pixels, conversion = in_place, None
            else:
                pixels, conversion = _to_pixels(upright)
            mode = opened.mode
            frames = int(getattr(opened, "n_frames", 1))
    except ImageFileError:
        raise
    except UnidentifiedImageError:
        raise ImageFileError(f"cannot read {name}: not an image file that Pillow recognises") from None
    except (Image.DecompressionBombError, OSError, SyntaxError, ValueError, EOFError) as error:
        # Pillow reports damaged image data with any of these.
        raise image_file_error(f"cannot read {name}: {describe_error(error)}", error) from None
    pixels.flags.writeable = False
    # An animated GIF or a multi-page TIFF is read from its first frame; the note says so.
    first = f"the first of its {frames} frames" if frames > 1 else None
    sentences = [sentence for sentence in (first, turned, conversion) if sentence is not None]
    return ImageData(pixels, mode, "; ".join(sentences) if sentences else None)


def _format_of_extension(extension: str) -> Optional[str]:
    """The Pillow format of a file name's extension. The common formats are looked up first:
    loading every plugin of Pillow to find the rest takes a tenth of a second."""
    from PIL import Image

    Image.preinit()
    format_name = Image.EXTENSION.get(extension)
    if format_name is None:
        format_name = Image.registered_extensions().get(extension)
    return format_name


def image_format(path: PathLike) -> str:
    """The Pillow format that the extension of ``path`` names; ImageFileError if none does."""
    require_pillow()
    from PIL import Image

    path = os.fspath(path)
    format_name = _format_of_extension(os.path.splitext(path)[1].lower())
    if format_name is None or format_name not in Image.SAVE:
        raise ImageFileError(
            f"cannot tell an image format from the name {path}: use an extension such as .png"
        )
    return format_name


def is_image_file(path: PathLike) -> bool:
    """Whether the name or the first bytes of the file are those of an image format Pillow knows."""
    require_pillow()
    from PIL import Image, UnidentifiedImageError

    path = os.fspath(path)
    if _format_of_extension(os.path.splitext(path)[1].lower()) is not None:
        return True
    try:
        with Image.open(path):
            return True
    except (UnidentifiedImageError, OSError):
        return False


def write_image_strips(
    path: PathLike, rows: int, columns: int, channels: int, strips: Iterable[Pixels]
) -> None:
    """Write an image given as strips of rows, top to bottom, without holding it whole.

    Each strip is a uint8 array (strip rows, columns, channels); together they cover ``rows``
    rows. PNG files are encoded as the strips arrive; other formats are put together in a
    Pillow image first. The file appears complete or not at all (a temporary file is renamed
    into place).
    """
    path = os.fspath(path)
    format_name = image_format(path)
    if channels not in _MODE_OF_CHANNELS:
        raise ImageFileError(f"cannot write {path}: an image file cannot hold {channels} channels")
    try:
        output_target(path)
    except ValueError as error:
        raise ImageFileError(str(error)) from None
    try:
        with atomic_output(path) as temporary:
            if format_name == "PNG":
                with open(temporary, "wb") as file:
                    writer = PngStripWriter(file, rows, columns, channels)
                    for strip in strips:
                        writer.write(strip)
                    writer.close()
            else:
                _pillow_picture(rows, columns, channels, strips).save(temporary, format=format_name)
    except ImageFileError:
        raise
    except (OSError, ValueError, KeyError) as error:
        raise image_file_error(f"cannot write {path}: {describe_error(error)}", error) from None


def _pillow_picture(rows: int, columns: int, channels: int, strips: Iterable[Pixels]) -> "Image.Image":
    from PIL import Image

    picture = Image.new(_MODE_OF_CHANNELS[channels], (columns, rows))
    top = 0
    for strip in strips:
        plane = strip[:, :, 0] if channels == 1 else strip
        picture.paste(Image.fromarray(np.ascontiguousarray(plane)), (0, top))
        top += strip.shape[0]
    return picture


def write_image(path: PathLike, pixels: Pixels) -> None:
    """Write a uint8 array in the format that the extension of ``path`` names.

    ``pixels`` is (rows, columns, channels) or, for one channel, (rows, columns). One to four
    channels make a grey, grey with alpha, RGB or RGBA file. The file appears complete or not at
    all; a failure leaves an existing file as it was. TypeError for anything but a uint8 array
    of two or three dimensions.
    """
    if not isinstance(pixels, np.ndarray) or pixels.dtype != np.uint8 or pixels.ndim not in (2, 3):
        described = (
            f"an array of {pixels.dtype} with {pixels.ndim} dimensions"
            if isinstance(pixels, np.ndarray)
            else type(pixels).__name__
        )
        raise TypeError(f"pixels must be a uint8 array of shape (rows, columns[, channels]), not {described}")
    if pixels.ndim == 2:
        pixels = pixels[:, :, np.newaxis]
    rows, columns, channels = pixels.shape
    row_bytes = max(1, columns * channels)
    strips = (pixels[top:bottom] for top, bottom in _strips(rows, row_bytes))
    write_image_strips(path, rows, columns, channels, strips)
