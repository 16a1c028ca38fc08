"""The command's TIFF reader: any region of the first image, whatever the file's layout, equals
what tifffile reads whole."""

import pickle

import numpy as np
import pytest

from tavok_cli.tiff_image import TiffImage

tifffile = pytest.importorskip("tifffile")

PIXELS = np.random.default_rng(7).integers(0, 256, (45, 70, 3), dtype=np.uint8)
PLANES = np.ascontiguousarray(PIXELS.transpose(2, 0, 1))

# (what is written, how, the pixels as rows, columns, samples)
LAYOUTS = {
    "tiles": (PIXELS, {"tile": (16, 16)}, PIXELS),
    "strips, zlib": (PIXELS, {"rowsperstrip": 7, "compression": "zlib"}, PIXELS),
    "one strip": (PIXELS, {}, PIXELS),
    "planes of tiles": (
        PLANES,
        {"tile": (16, 32), "planarconfig": "separate", "photometric": "rgb", "compression": "zlib"},
        PIXELS,
    ),
    "planes of strips": (
        PLANES,
        {"rowsperstrip": 7, "planarconfig": "separate", "photometric": "rgb"},
        PIXELS,
    ),
    "grey, 2-D": (PIXELS[:, :, 0], {"tile": (32, 16)}, PIXELS[:, :, :1]),
    "grey, one sample": (PIXELS[:, :, :1], {"rowsperstrip": 10}, PIXELS[:, :, :1]),
}


@pytest.fixture(params=sorted(LAYOUTS))
def written(tmp_path, request):
    written, options, pixels = LAYOUTS[request.param]
    path = tmp_path / "image.tif"
    tifffile.imwrite(path, written, **options)
    image = TiffImage(str(path))
    yield image, pixels
    image.close()


def test_every_region_is_read_exactly(written):
    image, pixels = written
    assert image.shape == pixels.shape and image.dtype == np.uint8
    np.testing.assert_array_equal(image[:], pixels)
    rng = np.random.default_rng(0)
    for _ in range(100):
        top, bottom = sorted(rng.integers(0, 46, 2))
        left, right = sorted(rng.integers(0, 71, 2))
        np.testing.assert_array_equal(image[top:bottom, left:right], pixels[top:bottom, left:right])
    np.testing.assert_array_equal(image[40:100, -5:, 1:], pixels[40:100, -5:, 1:])


def test_a_copy_opens_the_file_again(written):
    image, pixels = written
    image[:1]  # opens it here
    copy = pickle.loads(pickle.dumps(image))
    image.close()
    np.testing.assert_array_equal(copy[3:40, 5:9], pixels[3:40, 5:9])
    copy.close()


@pytest.mark.parametrize("key", [0, (slice(None), 3), (slice(None, None, 2),), np.s_[..., 0]])
def test_other_keys_are_refused(written, key):
    with pytest.raises(IndexError, match="a TIFF image is read by"):
        written[0][key]
