"""Tiles of a Deep Zoom image encoded as JPEG or PNG and written into its tile folder, a path or
a URL."""

from __future__ import annotations

import dataclasses
import functools
import importlib
import io
import os
from typing import Any, Dict, Iterable, Tuple

from tavok_tools import _native
from tavok_tools.export.box_levels import Pixels
from tavok_tools.files.extras import install_command
from tavok_tools.files.storage import is_url

TILE_FORMATS = ("jpg", "png")
_PILLOW_FORMATS = {"jpg": "JPEG", "png": "PNG"}
_MODES = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}


def check_tile_format(tile_format: str, channels: int) -> None:
    if tile_format not in TILE_FORMATS:
        raise ValueError(f"tile format must be one of {', '.join(TILE_FORMATS)}, not {tile_format!r}")
    if channels not in _MODES:
        raise ValueError(f"Deep Zoom tiles hold 1 to 4 channels, not {channels}")
    if tile_format == "jpg" and channels in (2, 4):
        raise ValueError("JPEG tiles have no alpha channel: write png tiles for an image with alpha")


@functools.lru_cache(maxsize=None)
def _imagecodecs() -> Any:
    """imagecodecs where it is installed, else None. Its encoders leave the interpreter lock while
    they encode, so that tiles encode on every CPU; Pillow's keep it, and tiles encoded with
    Pillow take their turns."""
    try:
        return importlib.import_module("imagecodecs")
    except ImportError:
        return None


def encode_tile(pixels: Pixels, tile_format: str, quality: int) -> bytes:
    channels = pixels.shape[2]
    # Both encoders take a grey tile as one plane.
    plane = pixels[:, :, 0] if channels == 1 else pixels
    codecs = _imagecodecs()
    if codecs is not None:
        encoded = (
            codecs.jpeg8_encode(plane, level=quality)
            if tile_format == "jpg"
            else codecs.png_encode(plane, level=1)
        )
        return bytes(encoded)
    try:
        from PIL import Image
    except ImportError:
        raise ImportError(f"writing Deep Zoom tiles needs Pillow: {install_command('export')}") from None
    picture = Image.fromarray(plane, _MODES[channels])
    buffer = io.BytesIO()
    options = {"quality": quality} if tile_format == "jpg" else {"compress_level": 1}
    picture.save(buffer, _PILLOW_FORMATS[tile_format], **options)
    return buffer.getvalue()


@dataclasses.dataclass(frozen=True)
class TileFolder:
    """The folder of a Deep Zoom image's tiles: ``LEVEL/COLUMN_ROW.FORMAT`` inside it."""

    location: str
    storage_options: Dict[str, Any]
    tile_format: str
    quality: int

    def _filesystem(self) -> Any:
        from fsspec.core import url_to_fs  # type: ignore[import-untyped]

        return url_to_fs(self.location, **self.storage_options)

    def make_levels(self, levels: int) -> None:
        if is_url(self.location):
            fs, path = self._filesystem()
            for level in range(levels):
                fs.makedirs(f"{path}/{level}", exist_ok=True)
            return
        for level in range(levels):
            os.makedirs(os.path.join(self.location, str(level)), exist_ok=True)

    def put(self, level: int, tiles: Iterable[Tuple[int, int, Pixels]]) -> None:
        """The tiles (row, column, pixels) of ``level``, encoded one by one and written together."""
        names, contents = [], []
        for row, column, pixels in tiles:
            names.append(f"{level}/{column}_{row}.{self.tile_format}")
            contents.append(encode_tile(pixels, self.tile_format, self.quality))
        if is_url(self.location):
            fs, path = self._filesystem()
            fs.pipe({f"{path}/{name}": data for name, data in zip(names, contents)})
            return
        # The whole folder is renamed into place once complete: a tile needs no rename of its own.
        # Written in one call that leaves the interpreter lock: a file's opening, writing and
        # closing each took and left it, and the tiles of every thread waited on one another.
        _native.write_files([os.path.join(self.location, name) for name in names], contents)
