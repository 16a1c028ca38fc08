"""Rendering trees back into arrays."""

import numpy as np
import pytest
from block_files import WORKED_EXAMPLE, WORKED_EXAMPLE_IMAGE, header

import tavok


def load_bytes(tmp_path, data):
    path = tmp_path / "tree.bin"
    path.write_bytes(data)
    return tavok.load(str(path))


def test_each_leaf_fills_its_square(tmp_path):
    rendered = load_bytes(tmp_path, WORKED_EXAMPLE).to_numpy()
    assert rendered.shape == (4, 4, 1)
    np.testing.assert_array_equal(rendered[:, :, 0], WORKED_EXAMPLE_IMAGE)


def test_constant_root_fills_the_whole_square(tmp_path):
    rendered = load_bytes(tmp_path, header(8, 3, 0, 2) + b"C\x01\x02\x03").to_numpy()
    assert rendered.shape == (8, 8, 3)
    assert (rendered == [1, 2, 3]).all()


def test_empty_blocks_render_as_zeros(tmp_path):
    tree = load_bytes(
        tmp_path, header(4, 2, 2, 2) + b"I" + b"C\x05\x06" + b"E" + b"E" + b"B" + bytes(range(8))
    )
    rendered = tree.to_numpy()
    np.testing.assert_array_equal(rendered[:2, :2], np.full((2, 2, 2), [5, 6]))
    assert not rendered[:2, 2:].any() and not rendered[2:, :2].any()
    np.testing.assert_array_equal(rendered[2:, 2:].reshape(-1), np.arange(8))


@pytest.mark.parametrize(
    "tree, shape",
    [
        (lambda: tavok.zeros(5, 3, 3, 2), (8, 8, 3)),
        (lambda: tavok.zeros(4, 4, 0, 2), (4, 4, 0)),
        (lambda: tavok.zeros(4, 4, 1, 4, 0), (4, 4, 1)),
    ],
)
def test_blank_trees_render_as_zeros(tree, shape):
    rendered = tree().to_numpy()
    assert rendered.shape == shape and rendered.dtype == np.uint8
    assert rendered.flags.c_contiguous and rendered.flags.owndata
    assert not rendered.any()


def test_renders_are_independent_arrays():
    rng = np.random.default_rng(1)
    image = rng.integers(0, 256, (13, 9, 3), dtype=np.uint8)
    tree = tavok.bim(image, 2)
    first, second = tree.to_numpy(), tree.to_numpy()
    assert not np.shares_memory(first, second)
    np.testing.assert_array_equal(first, second)
    first[...] = 7
    np.testing.assert_array_equal(tree.to_numpy(), second)


@pytest.mark.parametrize(
    "shape, ppb, bpb",
    [
        ((13, 9, 3), 2, 2),
        ((16, 16, 1), 4, 2),
        ((10, 3, 4), 1, 3),
        ((1, 1, 2), 3, 2),
        ((27, 27, 1), 1, 3),
        ((37, 21, 3), 4, 2),
        ((40, 33, 4), 8, 2),
        ((19, 30, 2), 8, 2),
        ((50, 45, 3), 8, 3),
    ],
)
def test_threshold_zero_gives_back_the_image_inside_its_margin(shape, ppb, bpb):
    rng = np.random.default_rng(sum(shape))
    image = rng.integers(0, 256, shape, dtype=np.uint8)
    tree = tavok.bim(image, ppb, bpb, 0.0)
    side = tree.resolution()
    top, left = (side - shape[0]) // 2, (side - shape[1]) // 2
    canvas = np.zeros((side, side, shape[2]), np.uint8)
    canvas[top : top + shape[0], left : left + shape[1]] = image
    np.testing.assert_array_equal(tree.to_numpy(), canvas)


def test_large_renders_hold_every_leaf():
    # Outputs this large are drawn through the cache in strips: pixel blocks, regions merged into
    # constant blocks and the black margin must all come back in place.
    rng = np.random.default_rng(5)
    image = rng.integers(0, 256, (3000, 2900, 3), dtype=np.uint8)
    image[:1000, :1000] = [40, 80, 120]
    tree = tavok.bim(image, 8, 2, 0.0)
    assert tree.resolution() == 4096
    canvas = np.zeros((4096, 4096, 3), np.uint8)
    canvas[548:3548, 598:3498] = image
    rendered = tree.to_numpy()
    assert rendered.flags.c_contiguous and rendered.flags.owndata
    np.testing.assert_array_equal(rendered, canvas)


@pytest.mark.parametrize(
    "side, channels",
    [
        (4294967295, 3),  # more bytes than an address space holds
        (3037000500, 1),  # just past it
        (2147483648, 1),  # addressable, but no machine has the memory
    ],
)
def test_squares_that_do_not_fit_raise_memory_error(tmp_path, side, channels):
    tree = load_bytes(tmp_path, header(side, channels, 0, 2) + b"C" + bytes(channels))
    with pytest.raises(MemoryError, match=rf"shape \({side}, {side}, {channels}\)"):
        tree.to_numpy()
