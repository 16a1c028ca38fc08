"""Blank trees: sizes, shapes, and the parameters that cannot make one."""

import os

import numpy as np
import pytest
from block_files import zero_tree

import tavok


@pytest.mark.parametrize(
    "width, height, channels, ppb, bpb, side",
    [
        (100, 30, 3, 16, 2, 128),  # three levels, 64 pixel blocks of 768 bytes
        (16, 16, 1, 16, 2, 16),  # fits at once: a single pixel block
        (17, 1, 1, 16, 2, 32),
        (0, 0, 3, 8, 2, 8),
        (10, 10, 1, 2, 3, 18),  # 2, 6, 18: 81 leaves
        (8, 8, 4, 8, 0, 8),  # no growth needed, so blocks per block may be 0 or 1
        (8, 8, 4, 8, 1, 8),
        (4, 4, 0, 2, 2, 4),  # no channels: leaves hold no bytes
    ],
)
def test_zero_tree_shape(tmp_path, width, height, channels, ppb, bpb, side):
    image = tavok.zeros(width, height, channels, ppb, bpb)
    assert (image.resolution(), image.pixels_per_block(), image.blocks_per_block()) == (side, ppb, bpb)
    path = tmp_path / "zeros.bin"
    image.save(str(path))
    assert path.read_bytes() == zero_tree(side, channels, ppb, bpb)
    rendered = image.to_numpy()
    assert rendered.shape == (side, side, channels) and rendered.dtype == np.uint8
    assert not rendered.any()


def test_default_blocks_per_block_is_two():
    assert tavok.zeros(5, 5, 1, 2).blocks_per_block() == 2
    assert tavok.zeros(5, 5, 1, pixelsPerBlock=2, blocksPerBlock=3).resolution() == 6


def address_space_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the address space from /proc")
def test_huge_blank_tree_stays_small():
    # 65536 x 65536 x 3 zeros stand for 12 GiB of pixels; with its levels shared the tree takes
    # a few records per level. Even memory reserved and never touched would show here.
    before = address_space_bytes()
    image = tavok.zeros(65536, 65536, 3, 8)
    grown = address_space_bytes() - before
    assert image.resolution() == 65536
    assert grown < 64 << 20


@pytest.mark.parametrize(
    "args, message",
    [
        ((4, 4, 1, 0, 2), "Pixels per block is zero"),
        ((0, 0, 1, 0, 2), "Pixels per block is zero"),
        ((5, 4, 1, 4, 0), "at least 2"),
        ((4, 5, 1, 4, 1), "at least 2"),
        ((9, 1, 1, 4, 65536), "squared"),
        ((4294967295, 1, 1, 3, 2), "4294967295"),
        ((1, 1, 1, 65536, 2), "Channels times pixels per block squared"),
        ((1, 1, 4, 32768, 2), "Channels times pixels per block squared"),
    ],
)
def test_parameters_without_a_tree_raise_value_error(args, message):
    with pytest.raises(ValueError, match=message):
        tavok.zeros(*args)


def test_largest_sizes_that_still_fit():
    assert tavok.zeros(1, 1, 1, 65535, 2).resolution() == 65535  # 65535^2 bytes fit in 32 bits
    assert tavok.zeros(4294967295, 0, 0, 4294967295).resolution() == 4294967295
    assert tavok.zeros(3 << 30, 1, 1, 3, 2).resolution() == 3 << 30
