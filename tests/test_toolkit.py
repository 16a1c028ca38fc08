"""The toolkit's functions against plain NumPy: slices of to_numpy(), counts from the saved block
file, float PSNR, and a block map drawn leaf by leaf."""

import math
import re
import warnings
from pathlib import Path

import numpy as np
import pytest
from block_file_reader import read_block_file

import tavok
import tavok_tools
from tavok_tools.drawing.blockmap import OUTLINE_COLOURS, block_map_strips
from tavok_tools.drawing.map_scale import default_map_scale
from tavok_tools.drawing.rendering import render_strips
from tavok_tools.trees.canvas import Window

SEEDS = range(12)


def photo_like(rng, rows, columns, channels):
    """Smooth shading with noise and a flat patch, so that trees get leaves of every size."""
    y, x = np.mgrid[0:rows, 0:columns]
    planes = [
        120 + 90 * np.sin(x / rng.uniform(3, 9)) * np.cos(y / rng.uniform(3, 9)) + 20 * k
        for k in range(channels)
    ]
    image = np.stack(planes, axis=2) + rng.normal(0, 6, (rows, columns, channels))
    image = np.clip(image, 0, 255).astype(np.uint8)
    image[: rows // 2, : columns // 3] = rng.integers(0, 256, channels)
    return image


def random_case(seed):
    rng = np.random.default_rng(seed)
    image = photo_like(rng, int(rng.integers(1, 70)), int(rng.integers(1, 70)), int(rng.integers(1, 5)))
    parameters = (int(rng.integers(1, 5)), int(rng.integers(2, 4)), float(rng.choice([0.0, 0.05, 0.2, 0.6])))
    return rng, image, parameters


def float_psnr(a, b):
    mean_square = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mean_square == 0 else 10 * math.log10(255**2 / mean_square)


def centred(canvas, rows, columns):
    side = canvas.shape[0]
    top, left = (side - rows) // 2, (side - columns) // 2
    return canvas[top : top + rows, left : left + columns]


def saved_bytes(tree, tmp_path):
    path = tmp_path / "tree.bim"
    tree.save(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("seed", SEEDS)
def test_encode_reports_what_the_saved_file_and_the_rendering_say(tmp_path, seed):
    _, image, parameters = random_case(seed)
    encoded = tavok_tools.encode(image, *parameters)
    data = saved_bytes(encoded.tree, tmp_path)
    contents = read_block_file(data)
    assert encoded.stats["file_bytes"] == len(data)
    assert encoded.stats["nodes"] == contents.nodes
    assert encoded.stats["depth"] == contents.depth
    rows, columns, channels = image.shape
    assert encoded.shape == (rows, columns, channels)
    assert (encoded.pixels_per_block, encoded.blocks_per_block) == parameters[:2]
    assert encoded.color_threshold == float(np.float32(parameters[2]))
    rendered = centred(tavok.load(str(tmp_path / "tree.bim")).to_numpy(), rows, columns)
    assert encoded.psnr == pytest.approx(float_psnr(image, rendered), rel=1e-12)
    difference = image.astype(np.int64) - rendered
    assert encoded.error["sse"] == [int((difference[:, :, k] ** 2).sum()) for k in range(channels)]


def test_encode_at_threshold_zero_is_exact_and_decodes_to_the_image():
    image = np.random.default_rng(7).integers(0, 256, (33, 50, 3), dtype=np.uint8)
    encoded = tavok_tools.encode(image, 4, 2, 0.0)
    assert encoded.psnr == math.inf
    np.testing.assert_array_equal(tavok_tools.decode(encoded.tree, rows=33, columns=50), image)


@pytest.mark.parametrize("bad", [np.zeros((4, 4, 1, 1), np.uint8), np.zeros((4, 4, 1), np.float32), [[[1]]]])
def test_encode_refuses_what_is_not_a_byte_image(bad):
    with pytest.raises(TypeError, match="uint8 array"):
        tavok_tools.encode(bad)


def test_encode_says_how_to_convert_a_float_image():
    image = np.random.default_rng(3).random((6, 5, 3))
    with pytest.raises(TypeError, match=r"float image in 0\.\.1") as raised:
        tavok_tools.encode(image)
    conversion = str(raised.value).split("becomes bytes with ")[1]
    converted = eval(conversion, {"np": np, "image": image})
    assert converted.dtype == np.uint8 and tavok_tools.encode(converted).shape == (6, 5, 3)


def test_encode_takes_a_grey_array_of_two_dimensions_as_one_channel():
    grey = np.random.default_rng(4).integers(0, 256, (9, 13), dtype=np.uint8)
    encoded = tavok_tools.encode(grey, 2, 2, 0.0)
    assert encoded.shape == (9, 13, 1)
    np.testing.assert_array_equal(tavok_tools.decode(encoded), grey[:, :, np.newaxis])


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"color_threshold": -1}, ValueError, "color_threshold must be 0 or more, not -1"),
        ({"color_threshold": float("nan")}, ValueError, "color_threshold must be 0 or more, not nan"),
        ({"color_threshold": "0.1"}, TypeError, "color_threshold must be a number"),
        ({"pixels_per_block": 0}, ValueError, "pixels_per_block must be at least 1, not 0"),
        ({"pixels_per_block": 2.5}, TypeError, "pixels_per_block must be a whole number"),
        ({"blocks_per_block": 0}, ValueError, "blocks_per_block must be at least 1, not 0"),
    ],
)
def test_encode_checks_its_arguments_in_its_own_words(arguments, error, message):
    with pytest.raises(error, match=message):
        tavok_tools.encode(np.zeros((8, 8, 3), np.uint8), **arguments)


@pytest.mark.parametrize("shape", [(0, 8, 3), (8, 0, 3), (8, 8, 0), (0, 8)])
def test_encode_refuses_an_image_without_pixels_naming_its_shape(shape):
    with pytest.raises(ValueError, match=re.escape(f"pixels has shape {shape}, which holds no pixels")):
        tavok_tools.encode(np.zeros(shape, np.uint8))


@pytest.mark.parametrize("seed", SEEDS)
def test_decode_gives_the_centred_image_the_canvas_or_any_window(seed):
    rng, image, parameters = random_case(seed)
    tree = tavok.bim(image, *parameters)
    canvas = tree.to_numpy()
    rows, columns = image.shape[:2]
    np.testing.assert_array_equal(tavok_tools.decode(tree), canvas)
    np.testing.assert_array_equal(
        tavok_tools.decode(tree, rows=rows, columns=columns), centred(canvas, rows, columns)
    )
    side = canvas.shape[0]
    top, left = (int(value) for value in rng.integers(0, side, 2))
    height, width = int(rng.integers(1, side - top + 1)), int(rng.integers(1, side - left + 1))
    np.testing.assert_array_equal(
        tavok_tools.decode(tree, top=top, left=left, rows=height, columns=width),
        canvas[top : top + height, left : left + width],
    )


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"rows": 3}, "both rows and columns"),
        ({"rows": 9, "columns": 2}, "does not fit"),
        ({"rows": 2, "columns": 2, "top": 7}, "does not lie within"),
        ({"rows": 2, "columns": 2, "left": -1}, "does not lie within"),
    ],
)
def test_decode_refuses_windows_outside_the_canvas(arguments, message):
    tree = tavok.bim(np.zeros((5, 5, 1), np.uint8), 2)  # canvas of side 8
    with pytest.raises(ValueError, match=message):
        tavok_tools.decode(tree, **arguments)


@pytest.mark.parametrize("seed", SEEDS[:6])
def test_strips_put_together_give_the_window(seed):
    _rng, image, parameters = random_case(seed)
    tree = tavok.bim(image, *parameters)
    canvas = tree.to_numpy()
    side, channels = canvas.shape[0], canvas.shape[2]
    window = Window(1, 0, side - 1, side)
    # A strip budget of a few rows, so that the last strip is shorter than the others.
    strips = [
        strip.copy() for strip in render_strips(tree, window, channels, strip_bytes=3 * side * channels)
    ]
    assert len(strips) > 1
    np.testing.assert_array_equal(np.concatenate(strips), canvas[1:])


def reference_block_map(tree, data, scale):
    """The whole canvas in RGB, enlarged, with each leaf's outline drawn one leaf at a time."""
    canvas = tree.to_numpy()
    channels = canvas.shape[2]
    picture = canvas[:, :, :3] if channels >= 3 else np.repeat(canvas[:, :, :1], 3, axis=2)
    picture = np.repeat(np.repeat(picture, scale, axis=0), scale, axis=1).copy()
    for tag, row, column, side in read_block_file(data).leaves:
        if side == 0:
            continue
        colour = OUTLINE_COLOURS[tag[0]]
        top, left, length = row * scale, column * scale, side * scale
        picture[top, left : left + length] = colour
        picture[top + length - 1, left : left + length] = colour
        picture[top : top + length, left] = colour
        picture[top : top + length, left + length - 1] = colour
    return picture


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("scale", [1, 3])
def test_block_map_of_a_window_is_that_window_of_the_whole_map(tmp_path, seed, scale):
    rng, image, parameters = random_case(seed)
    tree = tavok.bim(image, *parameters)
    expected = reference_block_map(tree, saved_bytes(tree, tmp_path), scale)
    np.testing.assert_array_equal(tavok_tools.block_map(tree, scale=scale), expected)
    side = tree.resolution()
    top, left = (int(value) for value in rng.integers(0, side, 2))
    height, width = int(rng.integers(1, side - top + 1)), int(rng.integers(1, side - left + 1))
    window = tavok_tools.block_map(tree, top=top, left=left, rows=height, columns=width, scale=scale)
    np.testing.assert_array_equal(
        window, expected[top * scale : (top + height) * scale, left * scale : (left + width) * scale]
    )
    strips = list(block_map_strips(tree, Window(top, left, height, width), scale, strip_bytes=1))
    np.testing.assert_array_equal(np.concatenate(strips), window)


@pytest.mark.parametrize(
    "smallest_block, rows, columns, scale",
    [
        (4, 170, 256, 3),  # the sample at the default -p: 4-pixel blocks drawn 12 wide
        (5, 170, 256, 3),  # at least 12: 15
        (2, 170, 256, 6),
        (1, 170, 256, 12),
        (12, 170, 256, 1),
        (64, 170, 256, 1),
        (4, 2048, 2048, 2),  # 3 times would pass 4096 x 4096 pixels; 2 times reaches it
        (4, 2049, 2048, 1),
        (4, 5000, 5000, 1),  # past the limit at scale 1 already: never below 1
        (1, 1, 40000, 12),  # a strip: the limit counts pixels, not the longer side
    ],
)
def test_the_default_scale_of_a_block_map(smallest_block, rows, columns, scale):
    assert default_map_scale(smallest_block, rows, columns) == scale


@pytest.mark.parametrize(
    "image, pixels_per_block, scale",
    [
        (np.zeros((8, 8, 1), np.uint8), 4, 2),  # one constant block of 8: pixels per block 0
        (np.arange(64, dtype=np.uint8).reshape(8, 8, 1), 4, 3),  # pixel blocks of 4
        (np.arange(64, dtype=np.uint8).reshape(8, 8, 1), 1, 12),
    ],
    ids=["one-constant-block", "pixel-blocks-of-4", "pixel-blocks-of-1"],
)
def test_the_default_block_map_takes_the_smallest_block_of_the_tree(image, pixels_per_block, scale):
    tree = tavok.bim(image, pixels_per_block)
    np.testing.assert_array_equal(tavok_tools.block_map(tree), tavok_tools.block_map(tree, scale=scale))


SAMPLE = Path(__file__).resolve().parent.parent / "docs" / "sample.png"


def outline_share(picture, rendering, scale):
    """The share of a block map's pixels that its outlines cover."""
    enlarged = np.repeat(np.repeat(rendering[:, :, :3], scale, axis=0), scale, axis=1)
    return float((picture != enlarged).any(axis=2).mean())


@pytest.mark.parametrize("threshold", [0.05, 0.1, 0.25])
def test_the_default_block_map_of_a_photo_is_mostly_picture(threshold):
    encoded = tavok_tools.encode(tavok_tools.read_image(SAMPLE).pixels, 4, 2, threshold)
    rendering = tavok_tools.decode(encoded)
    default = tavok_tools.block_map(encoded)
    assert default.shape == (rendering.shape[0] * 3, rendering.shape[1] * 3, 3)
    assert outline_share(default, rendering, 3) < 0.35
    # At scale 1 the map of the same photo is mostly outline, drawn as it always was.
    plain = tavok_tools.block_map(encoded, scale=1)
    assert outline_share(plain, rendering, 1) > 0.6
    top, left, rows, columns = tavok_tools.image_window(encoded.tree, *rendering.shape[:2])
    whole = reference_block_map(encoded.tree, tavok_tools.to_bytes(encoded.tree), 1)
    np.testing.assert_array_equal(plain, whole[top : top + rows, left : left + columns])


def test_block_map_refuses_a_scale_below_one():
    with pytest.raises(ValueError, match="scale"):
        tavok_tools.block_map(tavok.bim(np.zeros((2, 2, 1), np.uint8), 2), scale=0)


@pytest.mark.parametrize("seed", SEEDS)
def test_psnr_of_arrays_and_of_trees_equals_the_float_computation(seed):
    rng, image, parameters = random_case(seed)
    other = np.clip(image.astype(np.int16) + rng.integers(-20, 21, image.shape), 0, 255).astype(np.uint8)
    assert tavok_tools.psnr(image, other) == pytest.approx(float_psnr(image, other), rel=1e-12)
    assert tavok_tools.psnr(image, image) == math.inf
    tree = tavok.bim(image, *parameters)
    rendered = centred(tree.to_numpy(), *image.shape[:2])
    assert tavok_tools.psnr(image, tree) == pytest.approx(float_psnr(image, rendered), rel=1e-12)


def test_psnr_sums_beyond_32_bits():
    # 5000 x 1000 values that differ by 255 each: a sum of squares of 3.3e11.
    black, white = np.zeros((5000, 1000, 1), np.uint8), np.full((5000, 1000, 1), 255, np.uint8)
    assert tavok_tools.psnr(black, white) == 0.0


def test_psnr_refuses_different_shapes():
    with pytest.raises(ValueError, match="shapes"):
        tavok_tools.psnr(np.zeros((2, 3, 1), np.uint8), np.zeros((3, 2, 1), np.uint8))


@pytest.fixture(scope="module")
def tuning_image():
    return photo_like(np.random.default_rng(3), 48, 60, 3)


def test_tune_finds_the_smallest_threshold_whose_file_fits(tuning_image):
    exact = tavok_tools.encode(tuning_image, 4, 2, 0.0).stats["file_bytes"]
    target = int(exact * 0.6)
    tuned = tavok_tools.tune(tuning_image, target_size=target)
    assert tuned.encoded.stats["file_bytes"] <= target
    assert tuned.threshold == tuned.encoded.color_threshold
    below = tavok_tools.encode(tuning_image, 4, 2, tuned.threshold - 2e-4)
    assert below.stats["file_bytes"] > target
    assert tuned.builds >= 3


def test_tune_finds_a_large_threshold_that_reaches_the_psnr(tuning_image):
    tuned = tavok_tools.tune(tuning_image, target_psnr=35, pixels_per_block=2)
    assert tuned.encoded.psnr >= 35
    above = tavok_tools.encode(tuning_image, 2, 2, tuned.threshold + 2e-4)
    assert above.psnr < 35


@pytest.mark.parametrize(
    "targets, error, message",
    [
        ({"target_size": 10}, tavok_tools.TargetError, "no threshold gives a file that small"),
        ({}, ValueError, "exactly one"),
        ({"target_size": 10, "target_psnr": 30}, ValueError, "exactly one"),
    ],
)
def test_tune_says_when_no_threshold_meets_the_target(tuning_image, targets, error, message):
    with pytest.raises(error, match=message):
        tavok_tools.tune(tuning_image, **targets)


def test_tune_says_when_not_even_threshold_zero_reaches_the_psnr():
    # Red and green have the same intensity: even at threshold 0 they become one average colour.
    image = np.zeros((8, 8, 3), np.uint8)
    image[::2, :, 0] = 255
    image[1::2, :, 1] = 255
    with pytest.raises(tavok_tools.TargetError, match="no threshold reaches that PSNR: threshold 0 gives"):
        tavok_tools.tune(image, target_psnr=20)


@pytest.mark.parametrize("pixels_per_block, blocks_per_block", [(0, 2), (2, 1), (2, 0)])
def test_canvas_side_refuses_parameters_no_canvas_fits(pixels_per_block, blocks_per_block):
    with pytest.raises(ValueError, match="holds an image of 5x3"):
        tavok_tools.canvas_side(3, 5, pixels_per_block, blocks_per_block)


def test_canvas_side_and_image_window_follow_the_centring_rule():
    assert tavok_tools.canvas_side(3, 5, 2, 2) == 8
    assert tavok_tools.canvas_side(1, 40000, 4, 2) == 65536
    assert tavok_tools.canvas_side(2, 2, 4, 3) == 4
    tree = tavok.zeros(5, 3, 1, 2)  # width 5, height 3: side 8
    assert tavok_tools.image_window(tree, 3, 5) == Window(2, 1, 3, 5)


@pytest.mark.parametrize(
    "old_call, new_call",
    [
        (lambda f, t: f(t, 3, 5), lambda f, t: f(t, rows=3, columns=5)),
        (lambda f, t: f(t, 2, 4, 1, 0), lambda f, t: f(t, top=1, left=0, rows=2, columns=4)),
        (lambda f, t: f(t, 2, 4, 1, 0), lambda f, t: f(t, window=Window(1, 0, 2, 4))),
    ],
)
@pytest.mark.parametrize("function", [tavok_tools.decode, tavok_tools.block_map])
def test_the_old_positional_window_still_works_with_a_deprecation_warning(function, old_call, new_call):
    tree = tavok.bim(np.arange(15, dtype=np.uint8).reshape(3, 5, 1), 2)
    with pytest.warns(
        DeprecationWarning, match=r"top=\.\.\., left=\.\.\., rows=\.\.\., columns=\.\.\."
    ) as caught:
        old = old_call(function, tree)
    np.testing.assert_array_equal(old, new_call(function, tree))
    # The warning names the line of the old call, not the toolkit's own.
    assert [warning.filename for warning in caught] == [__file__]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: tavok_tools.decode(t, window=Window(0, 0, 2, 2), rows=2), "not both"),
        (lambda t: tavok_tools.decode(t, window=(0, 0, 2, 2)), "tavok_tools.Window"),
        (lambda t: tavok_tools.block_map(t, 2, 2, rows=2), "both by position and by keyword"),
        (lambda t: tavok_tools.decode(t, 1, 1, 0, 0, 0, 0), "at most 5 positional"),
    ],
)
def test_a_window_given_twice_is_refused(call, message):
    tree = tavok.bim(np.zeros((4, 4, 1), np.uint8), 2)
    with pytest.raises(TypeError, match=message), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        call(tree)
