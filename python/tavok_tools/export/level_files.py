"""Levels of a pyramid kept in plain files while it is built, each row of pixels at its place, and
read back a window at a time: written and read at positions, never mapped, so that their pages
stay in the system's cache and not in the process."""

from __future__ import annotations

import os
from typing import Dict, Tuple

import numpy as np

from tavok_tools.export.box_levels import Pixels


class LevelFiles:
    """One file per level in ``folder``, of (rows, columns) pixels of ``channels`` each."""

    def __init__(self, folder: str, shapes: Dict[int, Tuple[int, int]], channels: int) -> None:
        self._shapes = shapes
        self._channels = channels
        self._descriptors: Dict[int, int] = {}
        for level, (rows, columns) in shapes.items():
            descriptor = os.open(
                os.path.join(folder, f"level-{level}"), os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600
            )
            self._descriptors[level] = descriptor
            os.truncate(descriptor, rows * columns * channels)

    def close(self) -> None:
        for descriptor in self._descriptors.values():
            os.close(descriptor)
        self._descriptors.clear()

    def _row_offset(self, level: int, row: int, column: int) -> int:
        return (row * self._shapes[level][1] + column) * self._channels

    def write(self, level: int, top: int, left: int, pixels: Pixels) -> None:
        descriptor = self._descriptors[level]
        for i in range(pixels.shape[0]):
            os.pwrite(
                descriptor, np.ascontiguousarray(pixels[i]).data, self._row_offset(level, top + i, left)
            )

    def read(self, level: int, top: int, left: int, rows: int, columns: int) -> Pixels:
        pixels = np.empty((rows, columns, self._channels), np.uint8)
        descriptor = self._descriptors[level]
        for i in range(rows):
            row = pixels[i].data.cast("B")
            if os.preadv(descriptor, [row], self._row_offset(level, top + i, left)) != row.nbytes:
                raise OSError(f"level {level} ended early at row {top + i}")
        return pixels
