"""The exact mode of the companion module's build: a region stays one block only when all its
pixels, the black margin included, are the same in every channel, so the tree renders back its
canvas. Checked against a plain NumPy reference of that rule and against the canvas itself."""

import struct

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from reference_tree import TAG_CONSTANT, TAG_INTERNAL, TAG_PIXELS, canvas_side, make_canvas

import tavok
from tavok_tools import _native as native

INF = float("inf")


def reference_records(canvas, row, column, side, pixels_per_block, blocks_per_block):
    """The records of one region and its descendants: every region decides for itself."""
    region = canvas[row : row + side, column : column + side]
    if (region == region[0, 0]).all():
        return TAG_CONSTANT + region[0, 0].tobytes()
    if side <= pixels_per_block:
        return TAG_PIXELS + np.ascontiguousarray(region).tobytes()
    child = side // blocks_per_block
    return TAG_INTERNAL + b"".join(
        reference_records(
            canvas, row + i * child, column + j * child, child, pixels_per_block, blocks_per_block
        )
        for i in range(blocks_per_block)
        for j in range(blocks_per_block)
    )


def reference_bytes(image, pixels_per_block, blocks_per_block):
    """The block file of the exact tree of image."""
    rows, columns, channels = image.shape
    side = canvas_side(rows, columns, pixels_per_block, blocks_per_block)
    records = reference_records(make_canvas(image, side), 0, 0, side, pixels_per_block, blocks_per_block)
    header_ppb = 0 if records[:1] == TAG_CONSTANT else pixels_per_block
    return struct.pack("<4I", side, channels, header_ppb, blocks_per_block) + records


def canvas_of(image, pixels_per_block, blocks_per_block):
    rows, columns, _ = image.shape
    return make_canvas(image, canvas_side(rows, columns, pixels_per_block, blocks_per_block))


def equal_energy_palette(channels):
    """Black, then colours of equal energy: 255 in one channel or another, 5 in one channel or
    3 and 4 in two. The intensity spread cannot tell them apart."""
    colours = [np.zeros(channels, np.uint8)]
    for k in range(channels):
        for values in ((255,), (5,), (3, 4)):
            if k + len(values) <= channels:
                colour = np.zeros(channels, np.uint8)
                colour[k : k + len(values)] = values
                colours.append(colour)
    return np.array(colours)


def equal_energy_cells(rng, shape):
    """Cells of one to four pixels a side in equal-energy colours, some cells flat across."""
    rows, columns, channels = shape
    palette = equal_energy_palette(channels)
    cell = int(rng.integers(1, 5))
    indices = rng.integers(0, len(palette), (-(-rows // cell), -(-columns // cell)))
    indices[: len(indices) // 2, : indices.shape[1] // 2] = 1  # a flat corner
    return palette[np.repeat(np.repeat(indices, cell, 0), cell, 1)[:rows, :columns]]


def noise_on_flat(rng, shape):
    """A flat colour with a few pixels changed in one channel by one level."""
    image = np.broadcast_to(rng.integers(0, 255, shape[2], dtype=np.uint8), shape).copy()
    changed = rng.random(shape[:2]) < 0.05
    image[changed, int(rng.integers(0, shape[2]))] += 1
    return image


def permuted_channels(rng, shape):
    """One set of channel values in different orders: equal energies, different colours."""
    base = rng.integers(0, 256, shape[2], dtype=np.uint8)
    return rng.permuted(np.broadcast_to(base, shape), axis=2)


def noise(rng, shape):
    return rng.integers(0, 256, shape, dtype=np.uint8)


def uniform(rng, shape):
    return np.broadcast_to(rng.integers(0, 256, shape[2], dtype=np.uint8), shape).copy()


IMAGE_KINDS = [equal_energy_cells, noise_on_flat, permuted_channels, noise, uniform]

# (pixels_per_block, blocks_per_block): pixel blocks of one pixel up to above 64 KiB.
SHAPES = [(1, 2), (2, 2), (1, 3), (3, 2), (4, 4), (8, 2), (160, 2)]


def image_for(seed, kind, channels, largest=70):
    rng = np.random.default_rng(seed)
    rows, columns = (int(v) for v in rng.integers(1, largest, 2))
    return kind(rng, (rows, columns, channels))


@st.composite
def small_images(draw):
    shape = (draw(st.integers(1, 14)), draw(st.integers(1, 14)), draw(st.integers(1, 5)))
    kind = draw(st.sampled_from(IMAGE_KINDS))
    return kind(np.random.default_rng(draw(st.integers(0, 2**32 - 1))), shape)


@settings(max_examples=500, deadline=None)
@given(image=small_images(), pixels_per_block=st.integers(1, 4), blocks_per_block=st.integers(2, 3))
def test_small_exact_trees_match_the_reference(image, pixels_per_block, blocks_per_block):
    tree = native.build(image, pixels_per_block, blocks_per_block, exact=True, threads=1)
    assert native.to_bytes(tree) == reference_bytes(image, pixels_per_block, blocks_per_block)


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
@pytest.mark.parametrize("channels", [1, 2, 3, 4])
@pytest.mark.parametrize("kind", IMAGE_KINDS, ids=lambda k: k.__name__)
def test_exact_trees_render_their_canvas(kind, channels, shape):
    pixels_per_block, blocks_per_block = shape
    largest = 330 if pixels_per_block == 160 else 70
    image = image_for(channels * 97 + pixels_per_block, kind, channels, largest)
    tree = native.build(image, pixels_per_block, blocks_per_block, exact=True)
    assert np.array_equal(tree.to_numpy(), canvas_of(image, pixels_per_block, blocks_per_block))
    if pixels_per_block < 160:  # the reference reads large squares slowly
        assert native.to_bytes(tree) == reference_bytes(image, pixels_per_block, blocks_per_block)


@pytest.mark.parametrize(
    "pixels",
    [
        pytest.param([[(255, 0, 0), (0, 0, 255)], [(0, 0, 255), (255, 0, 0)]], id="red and blue"),
        pytest.param([[(3, 4, 0), (5, 0, 0), (0, 3, 4), (0, 0, 5)]] * 3, id="3-4-5 with margins"),
        pytest.param([[(3, 4), (4, 3)], [(5, 0), (0, 5)]], id="two channels"),
        pytest.param([[(0, 255, 0, 0)] * 2 + [(0, 0, 0, 255)] * 2] * 4, id="four channels, halves"),
    ],
)
def test_equal_intensity_colours_come_back(pixels):
    image = np.array(pixels, np.uint8)
    canvas = canvas_of(image, 1, 2)
    # The spread rule at threshold 0 gives these a colour of their own average somewhere.
    assert not np.array_equal(native.build(image, 1, 2, 0.0).to_numpy(), canvas)
    assert np.array_equal(native.build(image, 1, 2, exact=True).to_numpy(), canvas)


def large_image(seed):
    """Above a mebibyte, so that builds are shared out: shading, equal-energy cells, noise."""
    rng = np.random.default_rng(seed)
    channels = int(rng.integers(1, 5))
    low = int(np.ceil(np.sqrt((1 << 20) / channels))) + 8
    rows, columns = (int(v) for v in rng.integers(low, low + 300, size=2))
    y, x = np.mgrid[0:rows, 0:columns]
    image = np.empty((rows, columns, channels), np.uint8)
    for k in range(channels):
        image[:, :, k] = (x * (k + 1) + y * (3 - k)) // 16 % 256
    cells = equal_energy_cells(rng, (rows // 2, columns // 2, channels))
    image[: rows // 2, columns - columns // 2 :] = cells
    image[rows // 2 :, : columns // 3] = noise(rng, (rows - rows // 2, columns // 3, channels))
    return image[::-1] if seed % 2 else image


@pytest.mark.parametrize("seed", range(4))
def test_shared_exact_builds_equal_one_thread(seed):
    image = large_image(seed)
    pixels_per_block, blocks_per_block = [(4, 2), (2, 2), (3, 3), (8, 2)][seed]
    alone = native.build(image, pixels_per_block, blocks_per_block, exact=True, threads=1)
    assert np.array_equal(native.render(alone), canvas_of(image, pixels_per_block, blocks_per_block))
    data = native.to_bytes(alone)
    for threads in (2, 3, 0):
        shared = native.build(image, pixels_per_block, blocks_per_block, exact=True, threads=threads)
        assert native.to_bytes(shared) == data, threads


@pytest.mark.parametrize(
    "rows, columns, colour, pixels_per_block, blocks_per_block",
    [
        (16, 16, (9,), 2, 2),
        (27, 27, (200, 17), 1, 3),
        (32, 32, (1, 2, 3), 4, 2),
        (8, 8, (0, 255, 0, 255), 8, 2),
        (5, 3, (0, 0, 0), 2, 2),  # black fills the margin too
        (300, 200, (0, 0, 0), 160, 2),
        (160, 160, (4, 5, 6), 160, 2),
    ],
)
def test_uniform_canvas_is_one_constant_block(rows, columns, colour, pixels_per_block, blocks_per_block):
    image = np.broadcast_to(np.array(colour, np.uint8), (rows, columns, len(colour)))
    tree = native.build(image, pixels_per_block, blocks_per_block, exact=True)
    side = canvas_side(rows, columns, pixels_per_block, blocks_per_block)
    expected = struct.pack("<4I", side, len(colour), 0, blocks_per_block) + TAG_CONSTANT + bytes(colour)
    assert native.to_bytes(tree) == expected
    assert native.tree_stats(tree)["nodes"] == {"internal": 0, "constant": 1, "pixel": 0, "empty": 0}


def test_colour_inside_a_margin_is_not_one_block():
    image = np.full((5, 3, 3), 9, np.uint8)
    tree = native.build(image, 2, 2, exact=True)
    assert native.tree_stats(tree)["nodes"]["internal"] > 0
    assert np.array_equal(tree.to_numpy(), canvas_of(image, 2, 2))


def test_exact_files_load(tmp_path):
    image = image_for(5, equal_energy_cells, 3)
    tree = native.build(image, 2, 2, exact=True)
    data = native.to_bytes(tree)
    path = tmp_path / "exact.bim"
    tree.save(str(path))
    assert path.read_bytes() == data
    for loaded in (tavok.load(str(path)), native.load(str(path)), native.from_bytes(data)):
        assert np.array_equal(loaded.to_numpy(), canvas_of(image, 2, 2))
        assert native.to_bytes(loaded) == data


@pytest.mark.parametrize("threshold", [0.3, 1.0, INF])
def test_exact_mode_ignores_the_threshold(threshold):
    image = image_for(9, equal_energy_cells, 3)
    assert native.to_bytes(native.build(image, 2, 2, threshold, exact=True)) == native.to_bytes(
        native.build(image, 2, 2, exact=True)
    )


@pytest.mark.parametrize("threshold, message", [(-0.5, "Color thershold < 0"), (float("nan"), "NaN")])
def test_exact_mode_still_refuses_an_invalid_threshold(threshold, message):
    with pytest.raises(ValueError, match=message):
        native.build(np.zeros((4, 4, 3), np.uint8), 2, 2, threshold, exact=True)


def test_spread_mode_stays_the_default():
    image = image_for(11, equal_energy_cells, 3)
    expected = native.to_bytes(tavok.bim(image, 2, 2, 0.0))
    assert native.to_bytes(native.build(image, 2, 2, 0.0)) == expected
    assert native.to_bytes(native.build(image, 2, 2, 0.0, exact=False)) == expected
