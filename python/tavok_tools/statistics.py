"""The shapes of the statistics that the native companion module returns."""

from __future__ import annotations

from typing import List, TypedDict


class NodeCounts(TypedDict):
    """How many nodes of each kind a tree has."""

    internal: int
    constant: int
    pixel: int
    empty: int


class PayloadBytes(TypedDict):
    """The bytes that the leaves of each kind hold (colours of constant blocks, pixels of pixel blocks)."""

    constant: int
    pixel: int


class TreeStats(TypedDict):
    """The structure of a tree, taken from the tree itself without rendering or saving it.

    ``depth`` counts the levels below the top block; ``file_bytes`` is the size of the block
    file that ``save`` would write.
    """

    resolution: int
    channels: int
    pixels_per_block: int
    blocks_per_block: int
    depth: int
    file_bytes: int
    nodes: NodeCounts
    bytes: PayloadBytes


class SquaredError(TypedDict):
    """How far a tree's rendering is from an image, summed in integers.

    ``sse`` is the sum of squared differences of each channel, ``mse`` that sum over the
    pixels (rows x columns), ``psnr`` 10 log10(255^2 / mse) in dB, infinite where there is no
    error; the ``_total`` values are the same over every channel together.
    """

    sse: List[int]
    sse_total: int
    pixels: int
    mse: List[float]
    mse_total: float
    psnr: List[float]
    psnr_total: float
