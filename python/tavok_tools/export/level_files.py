"""Levels of a pyramid kept in plain files while it is built, chunk by chunk, and read back a
window at a time: written and read at positions, never mapped, so that their pages stay in the
system's cache and not in the process."""

from __future__ import annotations

import os
from typing import Dict, Tuple

import numpy as np

from tavok_tools.export.box_levels import Pixels


class LevelFiles:
    """One file per level in ``folder``, of (rows, columns) pixels of ``channels`` each, written a
    chunk of ``chunk`` x ``chunk`` pixels (less at the bottom and right edges) at a time. Each
    chunk lies whole in its own place, so that it takes one write and a window one read per
    chunk it overlaps, not one per row."""

    def __init__(self, folder: str, shapes: Dict[int, Tuple[int, int]], channels: int, chunk: int) -> None:
        self._shapes = shapes
        self._channels = channels
        self._chunk = chunk
        self._descriptors: Dict[int, int] = {}
        for level, (rows, _) in shapes.items():
            descriptor = os.open(
                os.path.join(folder, f"level-{level}"), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600
            )
            self._descriptors[level] = descriptor
            os.truncate(descriptor, self._chunk_place(level, -(-rows // chunk), 0))

    def close(self) -> None:
        for descriptor in self._descriptors.values():
            os.close(descriptor)
        self._descriptors.clear()

    def _chunk_place(self, level: int, chunk_row: int, chunk_column: int) -> int:
        chunks_across = -(-self._shapes[level][1] // self._chunk)
        return (chunk_row * chunks_across + chunk_column) * self._chunk * self._chunk * self._channels

    def _chunk_columns(self, level: int, chunk_column: int) -> int:
        return min(self._chunk, self._shapes[level][1] - chunk_column * self._chunk)

    def write(self, level: int, top: int, left: int, pixels: Pixels) -> None:
        """One chunk of ``level``, (top, left) its corner."""
        chunk = self._chunk
        whole = (min(chunk, self._shapes[level][0] - top), self._chunk_columns(level, left // chunk))
        if top % chunk or left % chunk or pixels.shape[:2] != whole:
            raise ValueError(
                f"a write of {pixels.shape[:2]} at ({top}, {left}) is not a chunk of side {chunk}"
            )
        place = self._chunk_place(level, top // chunk, left // chunk)
        os.pwrite(self._descriptors[level], np.ascontiguousarray(pixels).data, place)

    def read(self, level: int, top: int, left: int, rows: int, columns: int) -> Pixels:
        chunk = self._chunk
        pixels = np.empty((rows, columns, self._channels), np.uint8)
        descriptor = self._descriptors[level]
        for chunk_row in range(top // chunk, -(-(top + rows) // chunk)):
            row_start = max(top, chunk_row * chunk)
            row_end = min(top + rows, (chunk_row + 1) * chunk)
            for chunk_column in range(left // chunk, -(-(left + columns) // chunk)):
                width = self._chunk_columns(level, chunk_column)
                # The chunk's rows from row_start to row_end, whole, then the columns wanted.
                band = np.empty((row_end - row_start, width, self._channels), np.uint8)
                place = self._chunk_place(level, chunk_row, chunk_column)
                place += (row_start - chunk_row * chunk) * width * self._channels
                if os.preadv(descriptor, [band.data.cast("B")], place) != band.nbytes:
                    raise OSError(f"level {level} ended early at row {row_start}")
                column_start = max(left, chunk_column * chunk)
                column_end = min(left + columns, chunk_column * chunk + width)
                pixels[row_start - top : row_end - top, column_start - left : column_end - left] = band[
                    :, column_start - chunk_column * chunk : column_end - chunk_column * chunk
                ]
        return pixels
