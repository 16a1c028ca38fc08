"""Every level of an image's pyramid built in one read of the image, chunk by chunk, in bounded
memory and on many workers.

The image is cut into tasks, each a square of ``chunk x 2^task_levels`` image pixels: a task
reads its square a chunk at a time, hands each to the sink as level 0, and adds its pixels up two
by two into levels 1 to ``task_levels``, handing each on. It returns the sums of its square one
level further up, and the caller, taking the tasks in Z order, adds four of them into each chunk
of the next level, four of those into the next, and so on to the top. Tasks and caller alike hold
one chunk's sums per level."""

from __future__ import annotations

import dataclasses
from typing import Any, Callable, Iterator, Optional, Protocol, Tuple

import numpy as np

from tavok_tools.export.box_levels import Pixels, Sums, halved, level_length, means, sums_type
from tavok_tools.export.image_windows import ImageWindows
from tavok_tools.large.executors import in_order
from tavok_tools.trees.canvas import Window


class LevelSink(Protocol):
    """Where the levels go. Called from the tasks' workers for the levels they build, so it must
    take calls from many threads (and pickle, for an executor of other processes)."""

    def write_base(self, region: Window, window: Window, pixels: Pixels) -> None:
        """Level 0 of a task's ``region`` of the image, ``pixels`` being the image at ``window``:
        the region and the sink's margin around it, within the image."""

    def write(self, level: int, top: int, left: int, pixels: Pixels) -> None:
        """The pixels of ``level`` from row ``top`` and column ``left`` of that level."""


@dataclasses.dataclass(frozen=True)
class Pyramid:
    """The image's size, the chunk side, how many levels there are, how many of them each task
    builds, and the margin of level-0 pixels that the sink wants around each task's region."""

    rows: int
    columns: int
    chunk: int
    levels: int
    task_levels: int
    margin: int = 0

    def __post_init__(self) -> None:
        if self.chunk < 2 or self.chunk % 2:
            raise ValueError(f"the chunk side must be even and at least 2, got {self.chunk}")

    @property
    def image_shape(self) -> Tuple[int, int]:
        return (self.rows, self.columns)

    @property
    def built_in_tasks(self) -> int:
        """The top level that tasks build: never above the pyramid's top."""
        return min(self.task_levels, self.levels - 1)

    @property
    def task_side(self) -> int:
        return self.chunk << self.built_in_tasks

    def caller_bytes(self, channels: int, waiting: int) -> int:
        """The most that the caller holds while it adds up the levels above the tasks: a chunk's
        sums per level and ``waiting`` tasks' results."""
        held = sum(
            self.chunk * self.chunk * channels * np.dtype(sums_type(level)).itemsize
            for level in range(self.built_in_tasks + 1, self.levels)
        )
        if self.built_in_tasks < self.levels - 1:
            half = self.chunk // 2
            held += waiting * half * half * channels * np.dtype(sums_type(self.built_in_tasks + 1)).itemsize
        return held

    def chunk_shape(self, level: int, row: int, column: int) -> Tuple[int, int]:
        """The rows and columns of chunk (row, column) of ``level``; 0 outside it."""
        rows = min(self.chunk, level_length(self.rows, level) - row * self.chunk)
        columns = min(self.chunk, level_length(self.columns, level) - column * self.chunk)
        return (max(rows, 0), max(columns, 0))

    def tasks(self) -> Iterator[Tuple[int, int]]:
        """The tasks' squares, as chunk indices of level ``built_in_tasks``, in Z order."""
        yield from self._below(self.levels - 1, 0, 0)

    def _below(self, level: int, row: int, column: int) -> Iterator[Tuple[int, int]]:
        if level == self.built_in_tasks:
            yield (row, column)
            return
        for child_row, child_column in _children(row, column):
            if all(self.chunk_shape(level - 1, child_row, child_column)):
                yield from self._below(level - 1, child_row, child_column)


def _children(row: int, column: int) -> Tuple[Tuple[int, int], ...]:
    return (
        (2 * row, 2 * column),
        (2 * row, 2 * column + 1),
        (2 * row + 1, 2 * column),
        (2 * row + 1, 2 * column + 1),
    )


def _base_pixels(image: ImageWindows, pyramid: Pyramid, sink: LevelSink, row: int, column: int) -> Pixels:
    """Chunk (row, column) of level 0, read with the sink's margin around it and handed to the
    sink; its pixels (the margin's are the sink's alone)."""
    size = pyramid.chunk
    top, left = row * size, column * size
    region = Window(top, left, min(size, pyramid.rows - top), min(size, pyramid.columns - left))
    margin = pyramid.margin
    window_top, window_left = max(0, top - margin), max(0, left - margin)
    window = Window(
        window_top,
        window_left,
        min(pyramid.rows, top + region.rows + margin) - window_top,
        min(pyramid.columns, left + region.columns + margin) - window_left,
    )
    pixels = image.read(*window)
    sink.write_base(region, window, pixels)
    return pixels[
        top - window_top : top - window_top + region.rows,
        left - window_left : left - window_left + region.columns,
    ]


# The sums of a chunk at the bottom of a recursion, halved into the level above: a task reads
# them from the image, the caller takes them from the tasks.
Bottom = Callable[[int, int], Sums]


def _halved_sums(
    pyramid: Pyramid, sink: LevelSink, level: int, row: int, column: int, bottom_level: int, bottom: Bottom
) -> Sums:
    """The sums of chunk (row, column) of ``level`` halved into those of ``level + 1``."""
    if level == bottom_level:
        return bottom(row, column)
    sums = _chunk_sums(pyramid, sink, level, row, column, bottom_level, bottom)
    return halved(sums, sums_type(level + 1))


def _chunk_sums(
    pyramid: Pyramid, sink: LevelSink, level: int, row: int, column: int, bottom_level: int, bottom: Bottom
) -> Sums:
    """The sums of chunk (row, column) of ``level``, above ``bottom_level``, from its four
    children (those in the image), written out as pixels on the way: one chunk's sums per level
    are held at a time."""
    rows, columns = pyramid.chunk_shape(level, row, column)
    sums: Optional[Sums] = None
    half = pyramid.chunk // 2
    for child_row, child_column in _children(row, column):
        if not all(pyramid.chunk_shape(level - 1, child_row, child_column)):
            continue
        child = _halved_sums(pyramid, sink, level - 1, child_row, child_column, bottom_level, bottom)
        if sums is None:
            sums = np.zeros((rows, columns, child.shape[2]), sums_type(level))
        at_row, at_column = (child_row % 2) * half, (child_column % 2) * half
        sums[at_row : at_row + child.shape[0], at_column : at_column + child.shape[1]] = child
    assert sums is not None, "a chunk in the image has a child in the image"
    top, left = row * pyramid.chunk, column * pyramid.chunk
    sink.write(level, top, left, means(sums, (top, left), pyramid.image_shape, level))
    return sums


def build_task(
    image: ImageWindows, pyramid: Pyramid, sink: LevelSink, chunk_row: int, chunk_column: int
) -> Optional[Sums]:
    """Levels 0 to ``built_in_tasks`` of one task's square, read a chunk of level 0 at a time;
    the square's sums one level further up (None at the pyramid's top)."""

    def from_image(row: int, column: int) -> Sums:
        return halved(_base_pixels(image, pyramid, sink, row, column), sums_type(1))

    level = pyramid.built_in_tasks
    if level < pyramid.levels - 1:
        return _halved_sums(pyramid, sink, level, chunk_row, chunk_column, 0, from_image)
    if level == 0:
        _base_pixels(image, pyramid, sink, chunk_row, chunk_column)
    else:
        _chunk_sums(pyramid, sink, level, chunk_row, chunk_column, 0, from_image)
    return None


def build_pyramid(
    image: ImageWindows, pyramid: Pyramid, sink: LevelSink, executor: Any, workers: int, in_flight: int
) -> None:
    """Every level of ``pyramid`` handed to ``sink``: the tasks on ``executor`` (or ``workers``
    threads of this process when it is None), at most ``in_flight`` of them waiting, and the
    levels above theirs here."""
    tasks = [(image, pyramid, sink, row, column) for row, column in pyramid.tasks()]
    results = in_order(build_task, tasks, executor, workers, in_flight)
    try:
        if pyramid.built_in_tasks < pyramid.levels - 1:

            def take(row: int, column: int) -> Sums:
                sums = next(results)
                assert sums is not None
                return sums

            _chunk_sums(pyramid, sink, pyramid.levels - 1, 0, 0, pyramid.built_in_tasks, take)
        for _ in results:
            pass
    finally:
        results.close()
