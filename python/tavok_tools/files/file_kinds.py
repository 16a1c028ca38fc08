"""What a path holds when it is not what was asked for: an image file, told by its first bytes,
or a Zarr store, told by its metadata, where a block file was expected."""

from __future__ import annotations

import os
from typing import Optional

# The files that make a folder a Zarr store (versions 2 and 3).
_ZARR_METADATA = (".zgroup", ".zarray", "zarr.json")

_IMAGE_SIGNATURES = (
    (b"\x89PNG\r\n\x1a\n", "a PNG image"),
    (b"\xff\xd8\xff", "a JPEG image"),
    (b"GIF87a", "a GIF image"),
    (b"GIF89a", "a GIF image"),
    (b"II*\x00", "a TIFF image"),
    (b"MM\x00*", "a TIFF image"),
    (b"II+\x00", "a TIFF image"),  # BigTIFF
    (b"MM\x00+", "a TIFF image"),
)
# "BM" alone starts too many other files: a BMP also has one of these sizes of its second header.
_BMP_INFO_HEADER_SIZES = (12, 40, 52, 56, 64, 108, 124)
_START_BYTES = 18


def is_zarr_store(path: str) -> bool:
    """Whether a local path is a folder that holds a Zarr store's metadata."""
    return os.path.isdir(path) and any(os.path.exists(os.path.join(path, name)) for name in _ZARR_METADATA)


def _image_kind(start: bytes) -> Optional[str]:
    for signature, kind in _IMAGE_SIGNATURES:
        if start.startswith(signature):
            return kind
    if start[:4] == b"RIFF" and start[8:12] == b"WEBP":
        return "a WebP image"
    if start[:2] == b"BM" and int.from_bytes(start[14:18], "little") in _BMP_INFO_HEADER_SIZES:
        return "a BMP image"
    return None


def other_file_kind(path: str) -> Optional[str]:
    """What a local path is, such as "a JPEG image" or "a Zarr store", when it is one of these;
    None otherwise (a file of another kind, or a pipe, which is not read for it)."""
    if is_zarr_store(path):
        return "a Zarr store"
    if not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as file:
            return _image_kind(file.read(_START_BYTES))
    except OSError:
        return None
