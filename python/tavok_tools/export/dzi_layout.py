"""The layout of a Deep Zoom image: its levels (level 0 one pixel, the top level the image, each
level below half the one above, rounded up), the tiles of each level with their overlap, and
its XML descriptor."""

from __future__ import annotations

import dataclasses
import math
from typing import Iterator, Tuple
from xml.sax.saxutils import quoteattr

from tavok_tools.export.box_levels import level_length

DZI_NAMESPACE = "http://schemas.microsoft.com/deepzoom/2008"


@dataclasses.dataclass(frozen=True)
class DeepZoomLayout:
    rows: int
    columns: int
    tile_size: int = 254
    overlap: int = 1

    def __post_init__(self) -> None:
        if self.tile_size < 1 or self.overlap < 0 or self.overlap >= self.tile_size:
            raise ValueError(
                f"tile size must be 1 or more and overlap 0 or more and below it, got {self.tile_size} and {self.overlap}"
            )

    @property
    def levels(self) -> int:
        """Deep Zoom levels: from one pixel (level 0) up to the image."""
        return (
            math.ceil(math.log2(max(self.rows, self.columns))) + 1 if max(self.rows, self.columns) > 1 else 1
        )

    def halvings(self, level: int) -> int:
        """How many times the image is halved for Deep Zoom level ``level``."""
        return self.levels - 1 - level

    def level_shape(self, level: int) -> Tuple[int, int]:
        down = self.halvings(level)
        return (level_length(self.rows, down), level_length(self.columns, down))

    def tile_counts(self, level: int) -> Tuple[int, int]:
        """(tile rows, tile columns) of ``level``."""
        rows, columns = self.level_shape(level)
        return (-(-rows // self.tile_size), -(-columns // self.tile_size))

    def tile_span(self, index: int, length: int) -> Tuple[int, int]:
        """The first and past-the-last pixel of tile ``index`` along a level of ``length`` pixels:
        its own ``tile_size`` pixels and ``overlap`` more on each side that has a neighbour."""
        start = index * self.tile_size
        return (max(start - self.overlap, 0), min(start + self.tile_size + self.overlap, length))

    def tiles(
        self, level: int, row_range: Tuple[int, int], column_range: Tuple[int, int]
    ) -> Iterator[Tuple[int, int]]:
        """The (tile row, tile column) of ``level`` whose own pixels start in the given ranges."""
        size = self.tile_size
        for row in range(-(-row_range[0] // size), -(-row_range[1] // size)):
            for column in range(-(-column_range[0] // size), -(-column_range[1] // size)):
                yield (row, column)

    def xml(self, tile_format: str) -> str:
        return (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f"<Image xmlns={quoteattr(DZI_NAMESPACE)} Format={quoteattr(tile_format)} "
            f'Overlap="{self.overlap}" TileSize="{self.tile_size}">\n'
            f'  <Size Width="{self.columns}" Height="{self.rows}"/>\n'
            "</Image>\n"
        )
