"""A PNG writer that takes the image a strip of rows at a time and holds only one strip.

Pillow builds the whole picture in memory (four bytes per RGB pixel) before it encodes it; a
rendering or a block map of a large window is written here instead as it is drawn. Rows use the
Up filter, the difference from the row above, which takes one subtraction per byte (the
adaptive choice of filters that Pillow makes costs more than the compression itself here),
and zlib's default compression, as Pillow does.
"""

from __future__ import annotations

import struct
import zlib
from typing import BinaryIO

import numpy as np
import numpy.typing as npt

_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_COLOUR_TYPES = {1: 0, 2: 4, 3: 2, 4: 6}  # channels: grey, grey + alpha, RGB, RGBA
_UP = 2
_IDAT_BYTES = 1 << 20
# Rows filtered and compressed at a time.
_FILTER_BYTES = 1 << 20


def _chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def up_filtered(rows: npt.NDArray[np.uint8], above: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
    """Rows (n, columns, channels) after the Up filter, each led by its filter byte: every byte
    minus the byte above it, modulo 256. ``above`` is the row before the first (zeros at the
    top of the image)."""
    height = rows.shape[0]
    current = rows.reshape(height, -1)
    out = np.empty((height, 1 + current.shape[1]), dtype=np.uint8)
    out[:, 0] = _UP
    np.subtract(current[:1], above.reshape(1, -1), out=out[:1, 1:])
    np.subtract(current[1:], current[:-1], out=out[1:, 1:])
    return out


class PngStripWriter:
    """Writes a PNG of a known size to an open binary file, strip by strip, top to bottom."""

    def __init__(self, file: BinaryIO, rows: int, columns: int, channels: int) -> None:
        if channels not in _COLOUR_TYPES:
            raise ValueError(f"a PNG file cannot hold {channels} channels")
        self._file = file
        self._rows_left = rows
        self._columns = columns
        self._channels = channels
        self._compressor = zlib.compressobj(6)
        self._pending = bytearray()
        self._above: npt.NDArray[np.uint8] = np.zeros((columns, channels), dtype=np.uint8)
        header = struct.pack(">IIBBBBB", columns, rows, 8, _COLOUR_TYPES[channels], 0, 0, 0)
        file.write(_SIGNATURE + _chunk(b"IHDR", header))

    def write(self, strip: npt.NDArray[np.uint8]) -> None:
        """Appends rows (n, columns, channels)."""
        if strip.shape[1:] != (self._columns, self._channels) or strip.shape[0] > self._rows_left:
            raise ValueError(f"a strip of shape {strip.shape} does not continue this image")
        step = max(1, _FILTER_BYTES // max(1, self._columns * self._channels))
        for top in range(0, strip.shape[0], step):
            rows = strip[top : top + step]
            self._pending += self._compressor.compress(up_filtered(rows, self._above).tobytes())
            self._above = rows[-1].copy()
            self._flush(_IDAT_BYTES)
        self._rows_left -= strip.shape[0]

    def _flush(self, least: int) -> None:
        if len(self._pending) >= least:
            self._file.write(_chunk(b"IDAT", bytes(self._pending)))
            self._pending.clear()

    def close(self) -> None:
        """Ends the image; every row must have been written."""
        if self._rows_left:
            raise ValueError(f"{self._rows_left} rows of the image were not written")
        self._pending += self._compressor.flush()
        self._flush(1)
        self._file.write(_chunk(b"IEND", b""))
