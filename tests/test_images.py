"""Image files in and out: every mode's conversion against a NumPy computation of the stated rule."""

import io
import os
import stat

import numpy as np
import pytest

import tavok_tools
from tavok_tools.files.atomic import atomic_output
from tavok_tools.files.images import write_image_strips

Image = pytest.importorskip("PIL.Image")

RNG = np.random.default_rng(11)


def saved(image, path, format_name):
    image.save(path, format=format_name)
    return path


def grey(values):
    return values[:, :, np.newaxis]


@pytest.mark.parametrize("channels, mode", [(1, "L"), (2, "LA"), (3, "RGB"), (4, "RGBA")])
def test_kept_modes_keep_their_bytes_and_channels(tmp_path, channels, mode):
    pixels = RNG.integers(0, 256, (7, 9, channels), dtype=np.uint8)
    tavok_tools.write_image(str(tmp_path / "in.png"), pixels)
    image = tavok_tools.read_image(tmp_path / "in.png")
    np.testing.assert_array_equal(image.pixels, pixels)
    assert (image.mode, image.conversion) == (mode, None)
    assert not image.pixels.flags.writeable


def sixteen_bit(values):
    return np.floor(values / 257 + 0.5)


def stretched(values):
    low, high = float(values.min()), float(values.max())
    return np.floor((values.astype(np.float64) - low) * 255 / (high - low) + 0.5)


WIDE_CASES = [
    # (array in the file, file format, expected bytes, words of the stated rule)
    pytest.param(
        RNG.integers(0, 256, (5, 6)).astype(np.uint16) * 257,
        "PNG",
        None,
        "scaled from 16 bits",
        id="16-bit copy of 8-bit data",
    ),
    pytest.param(
        RNG.integers(0, 65536, (5, 6)).astype(np.uint16),
        "PNG",
        sixteen_bit,
        "round(value / 257)",
        id="16-bit",
    ),
    pytest.param(
        RNG.integers(0, 256, (5, 6)).astype(np.int32),
        "TIFF",
        lambda v: v,
        "kept as they are",
        id="I in 0..255",
    ),
    pytest.param(
        RNG.integers(0, 4096, (5, 6)).astype(np.int32),
        "TIFF",
        sixteen_bit,
        "scaled from 16 bits",
        id="I in 0..65535",
    ),
    pytest.param(
        RNG.integers(-5000, 90000, (5, 6)).astype(np.int32), "TIFF", stretched, "stretched", id="I beyond"
    ),
    pytest.param(
        RNG.random((5, 6)).astype(np.float32),
        "TIFF",
        lambda v: np.floor(v.astype(np.float64) * 255 + 0.5),
        "round(value * 255)",
        id="F in 0..1",
    ),
    pytest.param(
        (RNG.random((5, 6)) * 250 + 2).astype(np.float32),
        "TIFF",
        lambda v: np.floor(v.astype(np.float64) + 0.5),
        "rounded",
        id="F in 0..255",
    ),
    pytest.param(
        (RNG.random((5, 6)) * 900 - 300).astype(np.float32), "TIFF", stretched, "stretched", id="F beyond"
    ),
]


@pytest.mark.parametrize("values, format_name, rule, words", WIDE_CASES)
def test_wide_grey_follows_its_stated_rule(tmp_path, values, format_name, rule, words):
    path = saved(Image.fromarray(values), tmp_path / "wide.img", format_name)
    image = tavok_tools.read_image(path)
    expected = values // 257 if rule is None else rule(values)
    np.testing.assert_array_equal(image.pixels, grey(expected.astype(np.uint8)))
    with Image.open(path) as opened:
        assert image.mode == opened.mode
    assert image.conversion.startswith(f"mode {image.mode}, values ") and words in image.conversion


def test_mode_i_tiff_in_byte_range_is_not_black_and_its_error_is_measured_on_those_values(tmp_path):
    values = np.arange(256, dtype=np.int32).reshape(16, 16)
    path = saved(Image.fromarray(values), tmp_path / "ramp.tif", "TIFF")
    image = tavok_tools.read_image(path)
    np.testing.assert_array_equal(image.pixels[:, :, 0], values)
    encoded = tavok_tools.encode(image.pixels, 2, 2, 0.3)
    rendered = tavok_tools.decode(encoded.tree, rows=16, columns=16)
    error = np.mean((rendered.astype(np.float64) - grey(values)) ** 2)
    assert encoded.psnr == pytest.approx(10 * np.log10(255**2 / error))


@pytest.mark.parametrize(
    "make, mode, sentence",
    [
        (
            lambda: Image.fromarray(RNG.integers(0, 2, (6, 5), dtype=np.uint8) * 255).convert("1"),
            "L",
            "mode 1 converted to L",
        ),
        (
            lambda: Image.fromarray(RNG.integers(0, 256, (6, 5, 3), dtype=np.uint8)).convert("P"),
            "RGB",
            "palette image expanded to RGB",
        ),
        (
            lambda: Image.fromarray(RNG.integers(0, 256, (6, 5, 3), dtype=np.uint8)).convert("CMYK"),
            "RGB",
            "mode CMYK converted to RGB",
        ),
    ],
)
def test_other_modes_become_what_pillow_converts_them_to(tmp_path, make, mode, sentence):
    original = make()
    path = saved(original, tmp_path / "in.tif", "TIFF")
    image = tavok_tools.read_image(path)
    with Image.open(path) as opened:
        expected = np.asarray(opened.convert(mode))
    np.testing.assert_array_equal(image.pixels, expected.reshape(image.pixels.shape))
    assert image.conversion == sentence


def test_a_palette_with_transparency_becomes_rgba(tmp_path):
    palette_image = Image.fromarray(RNG.integers(0, 4, (6, 5), dtype=np.uint8), "L").convert("P")
    palette_image.info["transparency"] = 0
    path = saved(palette_image, tmp_path / "in.png", "PNG")
    image = tavok_tools.read_image(path)
    assert image.pixels.shape == (6, 5, 4) and image.conversion == "palette image expanded to RGBA"


def test_exif_orientation_turns_the_image_upright(tmp_path):
    pixels = RNG.integers(0, 256, (4, 7, 3), dtype=np.uint8)
    original = Image.fromarray(pixels)
    exif = original.getexif()
    exif[0x0112] = 6  # stored turned left: shown after a quarter turn clockwise
    original.save(tmp_path / "turned.jpg", quality=100, exif=exif.tobytes())
    image = tavok_tools.read_image(tmp_path / "turned.jpg")
    assert image.pixels.shape == (7, 4, 3)
    assert image.conversion == "turned upright by its EXIF orientation 6"
    with Image.open(tmp_path / "turned.jpg") as opened:
        stored = np.asarray(opened)
    np.testing.assert_array_equal(image.pixels, np.rot90(stored, k=-1))


def test_a_file_object_reads_like_a_path(tmp_path):
    pixels = RNG.integers(0, 256, (5, 3, 3), dtype=np.uint8)
    tavok_tools.write_image(str(tmp_path / "in.png"), pixels)
    with open(tmp_path / "in.png", "rb") as file:
        np.testing.assert_array_equal(tavok_tools.read_image(file).pixels, pixels)
    stream = io.BytesIO((tmp_path / "in.png").read_bytes())
    np.testing.assert_array_equal(tavok_tools.read_image(stream).pixels, pixels)


def test_large_images_are_copied_in_strips_without_changing_a_byte(tmp_path):
    # More rows than one strip of the copy holds.
    pixels = RNG.integers(0, 256, (3000, 700, 3), dtype=np.uint8)
    tavok_tools.write_image(str(tmp_path / "big.png"), pixels)
    np.testing.assert_array_equal(tavok_tools.read_image(tmp_path / "big.png").pixels, pixels)


@pytest.mark.parametrize(
    "content, message",
    [(None, "No such file"), (b"not an image", "not an image file"), ("cut", "cannot read")],
)
def test_unreadable_files_raise_one_error_naming_the_file(tmp_path, content, message):
    path = tmp_path / "in.png"
    if content == "cut":
        tavok_tools.write_image(str(path), RNG.integers(0, 256, (40, 40, 3), dtype=np.uint8))
        path.write_bytes(path.read_bytes()[:200])
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(tavok_tools.ImageFileError) as raised:
        tavok_tools.read_image(path)
    assert str(path) in str(raised.value) and message.lower() in str(raised.value).lower()


def test_strips_write_the_same_file_as_one_array(tmp_path):
    pixels = RNG.integers(0, 256, (11, 6, 2), dtype=np.uint8)
    write_image_strips(str(tmp_path / "strips.png"), 11, 6, 2, [pixels[:4], pixels[4:9], pixels[9:]])
    np.testing.assert_array_equal(tavok_tools.read_image(tmp_path / "strips.png").pixels, pixels)


@pytest.mark.parametrize(
    "name, pixels, message",
    [
        ("out.unknown", np.zeros((2, 2, 3), np.uint8), "cannot tell an image format"),
        ("out.png", np.zeros((2, 2, 5), np.uint8), "cannot hold 5 channels"),
        ("out.jpg", np.zeros((2, 2, 4), np.uint8), "cannot write"),
    ],
)
def test_a_failed_write_leaves_the_existing_file_alone(tmp_path, name, pixels, message):
    path = tmp_path / name
    path.write_bytes(b"earlier")
    with pytest.raises(tavok_tools.ImageFileError, match=message):
        tavok_tools.write_image(str(path), pixels)
    assert path.read_bytes() == b"earlier"
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_up_filter_is_the_difference_from_the_row_above(channels):
    from tavok_tools.files.png import up_filtered

    rows = RNG.integers(0, 256, (5, 7, channels), dtype=np.uint8)
    above = RNG.integers(0, 256, (7, channels), dtype=np.uint8)
    filtered = up_filtered(rows, above)
    assert (filtered[:, 0] == 2).all()
    previous = np.concatenate([above[np.newaxis], rows[:-1]]).astype(np.int64)
    np.testing.assert_array_equal(filtered[:, 1:], ((rows - previous) % 256).reshape(5, -1))


@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_png_written_in_strips_reads_back_in_pillow(tmp_path, channels):
    from tavok_tools.files import png

    pixels = RNG.integers(0, 256, (300, 97, channels), dtype=np.uint8)
    pixels[100:200] = 77  # flat rows compress to little
    with open(tmp_path / "strips.png", "wb") as file:
        writer = png.PngStripWriter(file, 300, 97, channels)
        for top in range(0, 300, 41):
            writer.write(pixels[top : top + 41])
        writer.close()
    with Image.open(tmp_path / "strips.png") as opened:
        opened.load()
        read = np.asarray(opened)
    np.testing.assert_array_equal(read.reshape(pixels.shape), pixels)


def test_png_writer_refuses_strips_that_do_not_continue_the_image(tmp_path):
    from tavok_tools.files import png

    with open(tmp_path / "x.png", "wb") as file:
        writer = png.PngStripWriter(file, 4, 3, 3)
        with pytest.raises(ValueError, match="does not continue"):
            writer.write(np.zeros((2, 3, 1), np.uint8))
        writer.write(np.zeros((2, 3, 3), np.uint8))
        with pytest.raises(ValueError, match="2 rows of the image were not written"):
            writer.close()


@pytest.mark.parametrize(
    "mode, channels, strides", [("RGB", 3, (4 * 9, 4, 1)), ("L", 1, (9, 1, 1)), ("LA", 2, (4 * 9, 4, 3))]
)
def test_kept_modes_are_decoded_in_place_without_a_copy(tmp_path, mode, channels, strides):
    # Pillow's own layout (four bytes per RGB or LA pixel) shows that the pixels were not copied out.
    pixels = RNG.integers(0, 256, (6, 9, channels), dtype=np.uint8)
    Image.fromarray(pixels[:, :, 0] if channels == 1 else pixels).save(tmp_path / "in.png")
    image = tavok_tools.read_image(tmp_path / "in.png")
    assert image.pixels.strides == strides
    np.testing.assert_array_equal(image.pixels, pixels)


def test_atomic_output_makes_a_file_as_open_would_without_touching_the_umask(tmp_path, monkeypatch):
    """The umask is the whole process's: setting it, even for a moment, changes the files that
    other threads make then."""
    previous = os.umask(0o027)
    try:
        monkeypatch.setattr(os, "umask", lambda mask: pytest.fail("the umask was set"))
        with atomic_output(str(tmp_path / "new.txt")) as temporary, open(temporary, "w") as file:
            file.write("new")
    finally:
        monkeypatch.undo()
        os.umask(previous)
    assert stat.S_IMODE((tmp_path / "new.txt").stat().st_mode) == 0o640
    assert os.listdir(tmp_path) == ["new.txt"]
