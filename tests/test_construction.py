"""Building block trees from pixel arrays, checked through the saved bytes."""

import re
import struct

import numpy as np
import pytest
import reference_tree
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tavok

NAN = float("nan")
INF = float("inf")

NOT_AN_IMAGE = "Not a image"
ZERO_BLOCK_SIZE = "Pixels per block or blocks per block is zero"
NEGATIVE_THRESHOLD = "Color thershold < 0"


def saved_bytes(tree, tmp_path):
    path = tmp_path / "tree.bim"
    tree.save(str(path))
    return path.read_bytes()


def header(side, channels, pixels_per_block, blocks_per_block):
    return struct.pack("<4I", side, channels, pixels_per_block, blocks_per_block)


def image(rows):
    """A one-channel image from a list of rows."""
    return np.array(rows, dtype=np.uint8)[:, :, np.newaxis]


def module_bytes(arr, ppb, bpb, threshold, tmp_path):
    return saved_bytes(tavok.bim(arr, ppb, bpb, threshold), tmp_path)


def reference_bytes(arr, ppb, bpb, threshold, tmp_path):
    return reference_tree.block_file_bytes(arr, ppb, bpb, threshold)


# 3 rows, 2 columns: on a side-4 canvas it sits one column in from the left.
WORKED = image([[255, 255], [255, 255], [0, 128]])
RED, GREEN = (255, 0, 0), (0, 255, 0)

# The worked example's block file at threshold 0: two pixel blocks, a constant one, a pixel one.
WORKED_FILE = (
    header(4, 1, 2, 2) + b"I" + b"B\x00\xff\x00\xff" + b"B\xff\x00\xff\x00" + b"C\x00" + b"B\x80\x00\x00\x00"
)

# (image, pixels_per_block, blocks_per_block, threshold, block file)
HAND_BUILT_TREES = {
    "worked example": (WORKED, 2, 2, 0.0, WORKED_FILE),
    "worked example, threshold 0.6 merges the last child": (
        WORKED,
        2,
        2,
        0.6,
        header(4, 1, 2, 2) + b"I" + b"B\x00\xff\x00\xff" + b"B\xff\x00\xff\x00" + b"C\x00" + b"C\x20",
    ),
    "worked example, negative zero acts as zero": (WORKED, 2, 2, -0.0, WORKED_FILE),
    # one channel never spreads by more than 1.0, and the test is strict;
    # the average counts the margin: (4 * 255 + 128) // 16 = 71
    "threshold 1.0 gives a constant root": (WORKED, 2, 2, 1.0, header(4, 1, 0, 2) + b"C\x47"),
    "infinite threshold gives a constant root": (WORKED, 2, 2, INF, header(4, 1, 0, 2) + b"C\x47"),
    # the black margin is part of the root's colour range, so a uniform
    # image smaller than its canvas is split instead of darkened
    "uniform image smaller than its canvas": (
        image([[200, 200]] * 3),
        2,
        2,
        0.0,
        header(4, 1, 2, 2)
        + b"I"
        + b"B\x00\xc8\x00\xc8"
        + b"B\xc8\x00\xc8\x00"
        + b"B\x00\xc8\x00\x00"
        + b"B\xc8\x00\x00\x00",
    ),
    "single pixel with a margin becomes a pixel block": (
        image([[77]]),
        2,
        2,
        0.0,
        header(2, 1, 2, 2) + b"B\x4d\x00\x00\x00",
    ),
    "black single pixel with a margin stays constant": (
        image([[0]]),
        2,
        2,
        0.0,
        header(2, 1, 0, 2) + b"C\x00",
    ),
    "single pixel filling its canvas": (image([[77]]), 1, 2, 0.0, header(1, 1, 0, 2) + b"C\x4d"),
    "image as large as a block, extra margin row at the bottom": (
        image([[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]]),
        4,
        2,
        0.0,
        header(4, 1, 4, 2) + b"B" + bytes(range(1, 13)) + bytes(4),
    ),
    "one block per block when the image fits one block": (
        image([[1, 2], [3, 4]]),
        2,
        1,
        0.0,
        header(2, 1, 2, 1) + b"B\x01\x02\x03\x04",
    ),
    # red and green have the same intensity; 2 * 255 // 4 = 127
    "as many red as green pixels": (
        np.array([[RED, GREEN], [GREEN, RED]], dtype=np.uint8),
        2,
        2,
        0.0,
        header(2, 3, 0, 2) + b"C\x7f\x7f\x00",
    ),
    "red and green split into single pixels": (
        np.array([[RED, GREEN], [GREEN, RED]], dtype=np.uint8),
        1,
        2,
        0.0,
        header(2, 3, 0, 2) + b"C\x7f\x7f\x00",
    ),
}


@pytest.mark.parametrize("build", [module_bytes, reference_bytes], ids=["module", "reference"])
@pytest.mark.parametrize(
    "arr, ppb, bpb, threshold, expected", list(HAND_BUILT_TREES.values()), ids=list(HAND_BUILT_TREES)
)
def test_hand_built_trees(build, arr, ppb, bpb, threshold, expected, tmp_path):
    assert build(arr, ppb, bpb, threshold, tmp_path) == expected


def test_average_divisor_does_not_wrap(tmp_path):
    # side 65538: side * side wraps to 262148 in 32 bits, which would turn
    # the true colour 0 into 21847 * 255 // 262148 = 21
    arr = np.full((1, 21847, 1), 255, dtype=np.uint8)
    tree = tavok.bim(arr, 21846, 3, INF)
    assert saved_bytes(tree, tmp_path) == header(65538, 1, 0, 3) + b"C\x00"


def test_uniform_image_renders_back_inside_its_margin():
    tree = tavok.bim(np.full((3, 2, 1), 200, dtype=np.uint8), 2)
    expected = np.zeros((4, 4, 1), dtype=np.uint8)
    expected[0:3, 1:3] = 200
    np.testing.assert_array_equal(tree.to_numpy(), expected)


@pytest.mark.parametrize(
    "arr, ppb, bpb, threshold, message",
    [
        (np.zeros((2, 2), np.uint8), 2, 2, 0.0, NOT_AN_IMAGE),
        (np.zeros((1, 2, 2, 1), np.uint8), 2, 2, 0.0, NOT_AN_IMAGE),
        (np.zeros((0, 2, 1), np.uint8), 2, 2, 0.0, NOT_AN_IMAGE),
        (np.zeros((2, 0, 1), np.uint8), 2, 2, 0.0, NOT_AN_IMAGE),
        (np.zeros((2, 2, 0), np.uint8), 2, 2, 0.0, NOT_AN_IMAGE),
        (np.zeros((2, 2), np.uint8), 0, 2, -1.0, NOT_AN_IMAGE),
        (np.zeros((2, 2), np.uint8), 2, 2, NAN, NOT_AN_IMAGE),
        (np.zeros((2, 2, 1), np.uint8), 0, 2, 0.0, ZERO_BLOCK_SIZE),
        (np.zeros((2, 2, 1), np.uint8), 2, 0, 0.0, ZERO_BLOCK_SIZE),
        (np.zeros((2, 2, 1), np.uint8), 0, 2, -1.0, ZERO_BLOCK_SIZE),
        (np.zeros((2, 2, 1), np.uint8), 0, 2, NAN, ZERO_BLOCK_SIZE),
        (np.zeros((2, 2, 1), np.uint8), 2, 2, -0.5, NEGATIVE_THRESHOLD),
        (np.zeros((2, 2, 1), np.uint8), 2, 2, -1e-30, NEGATIVE_THRESHOLD),
        (np.zeros((2, 2, 1), np.uint8), 2, 2, -INF, NEGATIVE_THRESHOLD),
        # the size checks come after the three checks above
        (np.zeros((3, 3, 1), np.uint8), 2, 1, -0.5, NEGATIVE_THRESHOLD),
        (np.zeros((1, 1, 1), np.uint8), 65536, 2, -0.5, NEGATIVE_THRESHOLD),
    ],
    ids=[
        "two dimensions",
        "four dimensions",
        "no rows",
        "no columns",
        "no channels",
        "array before block size",
        "array before NaN",
        "zero pixels per block",
        "zero blocks per block",
        "block size before threshold",
        "block size before NaN",
        "negative threshold",
        "tiny negative threshold",
        "minus infinity",
        "negative threshold before one block per block",
        "negative threshold before block too large",
    ],
)
def test_invalid_arguments_raise_in_order(arr, ppb, bpb, threshold, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        tavok.bim(arr, ppb, bpb, threshold)


@pytest.mark.parametrize(
    "shape, ppb, bpb, threshold",
    [
        ((1, 1, 1), 1, 2, NAN),
        ((3, 3, 1), 2, 1, 0.0),
        ((2, 2, 1), 1, 70000, 0.0),
        ((2, 1, 1), 1, 65536, 0.0),
        ((2, 1, 1), 1, 4294967295, 0.0),
        # grows 2 -> 131070 -> past 2^32 - 1, though every product fits
        ((1, 131071, 1), 2, 65535, 0.0),
        ((1, 1, 1), 65536, 2, 0.0),
        ((1, 1, 4), 32768, 2, 0.0),
    ],
    ids=[
        "NaN threshold",
        "one block per block, image larger than a block",
        "children count wraps",
        "children count is exactly 2^32",
        "largest blocks per block",
        "side would pass 32 bits",
        "pixel block of 2^32 bytes",
        "pixel block of 4 channels * 2^30 bytes",
    ],
)
def test_unsupported_sizes_raise_before_allocating(shape, ppb, bpb, threshold):
    with pytest.raises(ValueError):
        tavok.bim(np.zeros(shape, np.uint8), ppb, bpb, threshold)


@pytest.mark.parametrize(
    "shape, ppb, bpb, side",
    [
        ((1, 1, 1), 1, 70000, 1),
        ((1, 1, 1), 1, 4294967295, 1),
        ((2, 2, 1), 2, 1, 2),
        ((5, 3, 1), 8, 1, 8),
    ],
)
def test_large_blocks_per_block_without_growth(shape, ppb, bpb, side):
    arr = np.arange(np.prod(shape), dtype=np.uint8).reshape(shape)
    tree = tavok.bim(arr, ppb, bpb)
    assert (tree.resolution(), tree.blocks_per_block()) == (side, bpb)


@pytest.mark.parametrize("threshold", [-1e-46, 1e-46], ids=["rounds to -0.0", "rounds to +0.0"])
def test_thresholds_that_narrow_to_zero_act_as_zero(threshold, tmp_path):
    noise = np.random.default_rng(5).integers(0, 256, (5, 7, 2), np.uint8)
    assert module_bytes(noise, 2, 2, threshold, tmp_path) == module_bytes(noise, 2, 2, 0.0, tmp_path)


@pytest.mark.parametrize(
    "rows, columns, ppb, bpb, side, top, left",
    [
        (3, 2, 2, 2, 4, 0, 1),
        (1, 5, 2, 2, 8, 3, 1),
        (5, 1, 2, 2, 8, 1, 3),
        (3, 3, 2, 3, 6, 1, 1),
        (2, 7, 1, 3, 9, 3, 1),
        (4, 4, 4, 2, 4, 0, 0),
        (4, 3, 4, 2, 4, 0, 0),
    ],
)
def test_image_sits_centred_with_odd_margin_at_bottom_right(rows, columns, ppb, bpb, side, top, left):
    # one channel at threshold 0 keeps every value, so the rendered tree
    # is the canvas itself
    arr = np.arange(1, rows * columns + 1, dtype=np.uint8).reshape(rows, columns, 1)
    tree = tavok.bim(arr, ppb, bpb)
    expected = np.zeros((side, side, 1), dtype=np.uint8)
    expected[top : top + rows, left : left + columns] = arr
    assert tree.resolution() == side
    np.testing.assert_array_equal(tree.to_numpy(), expected)


def read_only(arr):
    view = arr[1:, 2:]
    view.flags.writeable = False
    return view


NOISE = np.random.default_rng(7).integers(0, 256, (7, 6, 3), dtype=np.uint8)

VIEWS = {
    "rows reversed": lambda a: a[::-1],
    "columns reversed": lambda a: a[:, ::-1],
    "channels reversed": lambda a: a[:, :, ::-1],
    "transposed": lambda a: a.transpose(1, 0, 2),
    "every second column": lambda a: a[:, ::2],
    "every second channel": lambda a: a[:, :, ::2],
    "all strides negative": lambda a: a[::-2, ::-1, ::-1],
    "column-major copy": lambda a: np.asfortranarray(a),
    "one pixel broadcast": lambda a: np.broadcast_to(a[2:3, 4:5], (5, 3, 3)),
    "read-only": read_only,
}


@pytest.mark.parametrize("make_view", list(VIEWS.values()), ids=list(VIEWS))
@pytest.mark.parametrize("threshold", [0.0, 0.3])
def test_views_build_like_contiguous_copies(make_view, threshold, tmp_path):
    view = make_view(NOISE)
    copy = np.ascontiguousarray(view)
    expected = reference_tree.block_file_bytes(copy, 2, 2, threshold)
    assert module_bytes(copy, 2, 2, threshold, tmp_path) == expected
    assert module_bytes(view, 2, 2, threshold, tmp_path) == expected


@pytest.mark.parametrize(
    "arr, canvas",
    [
        (np.array([[[300], [-1]]], dtype=np.int32), b"\x2c\xff\x00\x00"),
        (np.array([[[3.7], [0.0]]]), b"\x03\x00\x00\x00"),
        (np.array([[[263], [9]]], dtype=np.uint16), b"\x07\x09\x00\x00"),
        (np.array([[[True], [False]]]), b"\x01\x00\x00\x00"),
        ([[[1], [2]], [[3], [4]]], b"\x01\x02\x03\x04"),
        ((((5,), (6,)),), b"\x05\x06\x00\x00"),
    ],
    ids=["int32 wraps", "float64 truncates", "uint16 wraps", "bool", "nested lists", "nested tuples"],
)
def test_other_types_are_cast_to_bytes(arr, canvas, tmp_path):
    # a 1x2 or 2x2 image on a side-2 canvas: the root is one pixel block
    tree = tavok.bim(arr, 2)
    assert saved_bytes(tree, tmp_path) == header(2, 1, 2, 2) + b"B" + canvas


@pytest.mark.parametrize("ppb", [1, 2, 4])
def test_changing_the_input_leaves_the_tree_unchanged(ppb, tmp_path):
    arr = np.random.default_rng(ppb).integers(0, 256, (4, 4, 2), np.uint8)
    tree = tavok.bim(arr, ppb)
    before_bytes, before_image = saved_bytes(tree, tmp_path), tree.to_numpy()
    arr[...] = 255 - arr
    assert saved_bytes(tree, tmp_path) == before_bytes
    np.testing.assert_array_equal(tree.to_numpy(), before_image)


# ---- the module against the reference on many small images ----------------


def noise(rng, shape):
    return rng.integers(0, 256, shape)


def gradient(rng, shape):
    rows, columns, channels = shape
    start = rng.integers(0, 256, channels)
    row_step, column_step = rng.integers(-4, 5, (2, channels))
    i, j = np.indices((rows, columns))
    return start + i[..., None] * row_step + j[..., None] * column_step


def flat_with_edges(rng, shape):
    rows, columns, channels = shape
    out = np.broadcast_to(rng.integers(0, 256, channels), shape).copy()
    for _ in range(rng.integers(1, 4)):
        r0, c0 = rng.integers(0, rows), rng.integers(0, columns)
        r1, c1 = rng.integers(r0, rows) + 1, rng.integers(c0, columns) + 1
        out[r0:r1, c0:c1] = rng.integers(0, 256, channels)
    return out


def one_step_apart(rng, shape):
    return rng.integers(0, 255) + rng.integers(0, 2, shape)


def extremes(rng, shape):
    return rng.choice([0, 1, 254, 255], shape)


def uniform(rng, shape):
    return np.broadcast_to(rng.integers(0, 256, shape[2]), shape)


def permuted_channels(rng, shape):
    """Pixels share their channel values in different orders: equal sums of
    squares, energies that may differ by rounding."""
    base = rng.integers(0, 256, shape[2])
    return rng.permuted(np.broadcast_to(base, shape), axis=2)


IMAGE_KINDS = [noise, gradient, flat_with_edges, one_step_apart, extremes, uniform, permuted_channels]


@st.composite
def block_images(draw, sides=st.integers(1, 12)):
    shape = (draw(sides), draw(sides), draw(st.integers(1, 5)))
    kind = draw(st.sampled_from(IMAGE_KINDS))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    return np.clip(kind(rng, shape), 0, 255).astype(np.uint8)


@st.composite
def thresholds(draw, arr, ppb, bpb):
    """Zero, any float, infinity, or a range the image itself produces,
    possibly nudged by one step in single precision."""
    choice = draw(st.sampled_from(["zero", "any", "infinity", "range"]))
    if choice == "zero":
        return 0.0
    if choice == "any":
        return draw(st.floats(0.0, 2.5, width=32))
    if choice == "infinity":
        return INF
    on_range = draw(st.sampled_from(reference_tree.all_region_ranges(arr, ppb, bpb)))
    towards = draw(st.sampled_from([None, 0.0, INF]))
    if towards is not None:
        on_range = np.nextafter(on_range, np.float32(towards))
    return float(on_range)


def patchy_picture(shape, seed):
    """Few levels with a smooth ramp across part of it: flat, varied and
    near-equal regions side by side."""
    rng = np.random.default_rng(seed)
    picture = rng.choice(np.array([0, 40, 41, 200, 255], np.uint8), shape)
    picture[shape[0] // 6 : shape[0] * 2 // 3, shape[1] // 10 : shape[1] // 2] = (
        np.arange(shape[1] // 2 - shape[1] // 10)[None, :, None] // 3
    )
    return picture


# Images of hundreds of pixels are read in cache-sized squares; these cover
# squares away from the image's corner, reversed rows and one channel.
@pytest.mark.parametrize(
    "shape, view, ppb, threshold",
    [
        ((600, 520, 3), lambda a: a, 4, 0.0),
        ((600, 520, 3), lambda a: a, 8, 0.05),
        ((530, 610, 1), lambda a: a, 4, 0.0),
        ((700, 400, 4), lambda a: a[::-1], 4, 0.02),
        ((520, 530, 2), lambda a: a[::-1], 8, 0.0),
    ],
)
def test_large_images_match_reference(shape, view, ppb, threshold, tmp_path):
    arr = view(patchy_picture(shape, sum(shape) + ppb))
    assert module_bytes(arr, ppb, 2, threshold, tmp_path) == reference_tree.block_file_bytes(
        arr, ppb, 2, threshold
    )


# every example overwrites the same file, so sharing tmp_path is harmless
@settings(max_examples=2000, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_module_matches_reference(data, tmp_path):
    arr = data.draw(block_images(), label="image")
    ppb = data.draw(st.integers(1, 4), label="pixels_per_block")
    bpb = data.draw(st.integers(2, 3), label="blocks_per_block")
    threshold = data.draw(thresholds(arr, ppb, bpb), label="threshold")
    assert module_bytes(arr, ppb, bpb, threshold, tmp_path) == reference_tree.block_file_bytes(
        arr, ppb, bpb, threshold
    )


# Larger pixel blocks are measured many pixels at a time.
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_module_matches_reference_with_large_pixel_blocks(data, tmp_path):
    arr = data.draw(block_images(st.integers(8, 24)), label="image")
    ppb = data.draw(st.sampled_from([8, 12]), label="pixels_per_block")
    threshold = data.draw(thresholds(arr, ppb, 2), label="threshold")
    assert module_bytes(arr, ppb, 2, threshold, tmp_path) == reference_tree.block_file_bytes(
        arr, ppb, 2, threshold
    )
