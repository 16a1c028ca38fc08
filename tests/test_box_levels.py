"""The exports' level arithmetic: sums halved level by level and their rounded means equal the box
averages computed the plain way, whatever the sums' types, strides and edges."""

import numpy as np
import pytest
from box_averages import box_average

from tavok_tools.export.box_levels import halved, means, sums_type


def noise(rows, columns, channels, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (rows, columns, channels), dtype=np.uint8)


def exact_means(sums, counts):
    """Half-up rounded means in Python integers."""
    flat = [
        (2 * int(s) + int(c)) // (2 * int(c))
        for s, c in zip(sums.ravel(), np.broadcast_to(counts, sums.shape).ravel())
    ]
    return np.array(flat, np.uint8).reshape(sums.shape)


# Odd and even sides, one pixel, levels past the 16-bit sums (5) and a level of one pixel.
@pytest.mark.parametrize(
    ("shape", "levels"),
    [((150, 100, 3), 4), ((37, 61, 1), 6), ((1, 1, 4), 2), ((64, 64, 3), 6), ((33, 2, 2), 7)],
)
def test_halved_sums_give_every_level_box_average(shape, levels):
    image = noise(*shape)
    sums = image
    for level in range(1, levels + 1):
        sums = halved(sums, sums_type(level))
        assert sums.dtype == sums_type(level)
        np.testing.assert_array_equal(means(sums, (0, 0), shape[:2], level), box_average(image, level))


@pytest.mark.parametrize(
    ("window", "level"),
    [
        # A strided view inside a larger array, and a column step that skips every other pixel.
        ((slice(3, 40), slice(5, 70)), 1),
        ((slice(1, 34), slice(0, 64, 2)), 2),
    ],
)
def test_strided_sums(window, level):
    image = noise(48, 80, 3, seed=1)[window]
    assert not image.flags.c_contiguous
    sums = image
    for step in range(1, level + 1):
        sums = halved(sums, sums_type(step))
    np.testing.assert_array_equal(
        means(sums, (0, 0), image.shape[:2], level), box_average(np.ascontiguousarray(image), level)
    )


def test_means_of_a_part_count_the_image_under_it():
    image = noise(45, 27, 2, seed=2)
    sums = halved(halved(image, np.uint16), np.uint16)
    # The bottom right corner of level 2, whose last row and column cover 1 and 3 image pixels.
    part = sums[8:, 4:]
    np.testing.assert_array_equal(means(part, (8, 4), (45, 27), 2), box_average(image, 2)[8:, 4:])


@pytest.mark.parametrize("level", [13, 20, 28])
def test_means_round_half_up_in_64_bits(level):
    full = 1 << (2 * level)
    # Inside: 255 whole, just below a half and on it; at the edges, boxes of 3 x 2^level pixels.
    sums = np.array([[[255 * full], [7 * full + full // 2 - 1], [7 * full + full // 2]]], np.uint64)
    np.testing.assert_array_equal(
        means(sums, (0, 0), (1 << level, 3 << level), level), exact_means(sums, full)
    )
    edge = np.array([[[255 * 3 << level], [(3 << level) * 9 // 2]]], np.uint64)
    rows = 3
    np.testing.assert_array_equal(
        means(edge, (0, 0), (rows, 2 << level), level), exact_means(edge, rows << level)
    )


@pytest.mark.parametrize(
    ("sums", "dtype", "error"),
    [
        (np.zeros((2, 2, 1), np.uint32), np.uint16, TypeError),
        (np.zeros((2, 2, 1), np.uint8), np.uint8, TypeError),
        (np.zeros((2, 2, 1), np.int16), np.uint32, TypeError),
        (np.zeros((2, 2), np.uint8), np.uint16, ValueError),
    ],
)
def test_halved_refuses_narrower_types_and_other_arrays(sums, dtype, error):
    with pytest.raises(error):
        halved(sums, dtype)


def test_means_refuse_sums_past_the_image():
    with pytest.raises(ValueError, match="past the image"):
        means(np.zeros((4, 2, 1), np.uint16), (0, 0), (10, 8), 2)
