"""The image trailer: the bytes after the last record that name the image a tree was built from,
read by tavok.load and the toolkit alike, written by the toolkit and the command."""

import concurrent.futures
import pickle
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest
from block_files import WORKED_EXAMPLE, WORKED_EXAMPLE_IMAGE

import tavok
import tavok_tools
from tavok_tools import ImageTrailer


def trailer_bytes(rows, columns, threshold=0.25, mode=0, checksum_flip=0, mark=b"TAVOKIMG"):
    """The 25-byte trailer, spelled out: sizes, float32 threshold, mode, CRC-32, mark."""
    fields = struct.pack("<IIfB", rows, columns, threshold, mode)
    return fields + struct.pack("<I", zlib.crc32(fields) ^ checksum_flip) + mark


GOOD = trailer_bytes(3, 4)
# (case, bytes after the worked example's records, the refusal after "Invalid block file NAME: ").
CASES = [
    ("valid", GOOD, None),
    ("absent", b"", None),
    ("bad checksum", trailer_bytes(3, 4, checksum_flip=1 << 31), "image trailer checksum does not match"),
    ("bad mark", trailer_bytes(3, 4, mark=b"TAVOKIMH"), "25 bytes left after the last record"),
    (
        "size that needs a smaller canvas",
        trailer_bytes(2, 1),
        "image trailer image of 2 x 1 pixels does not fit the canvas of side 4",
    ),
    (
        "size larger than the canvas",
        trailer_bytes(4, 5),
        "image trailer image of 4 x 5 pixels does not fit the canvas of side 4",
    ),
    ("truncated", GOOD[:-1], "24 bytes left after the last record"),
    ("one more byte", GOOD + b"\0", "26 bytes left after the last record"),
]


def loaders(tmp_path):
    """Every way in: name of the source, and a function of the file's bytes giving (tree, trailer)."""

    def through_file(read):
        def load(data):
            path = tmp_path / "case.bim"
            path.write_bytes(data)
            return read(str(path))

        return load

    return {
        "tavok.load": through_file(lambda path: (tavok.load(path), "unread")),
        "load_block_file": through_file(lambda path: tuple(tavok_tools.load_block_file(path))),
        "load": through_file(lambda path: (tavok_tools.load(path), "unread")),
        "from_bytes": lambda data: (tavok_tools.from_bytes(data, "case.bim"), "unread"),
        "block_file_from_bytes": lambda data: tuple(tavok_tools.block_file_from_bytes(data, "case.bim")),
    }


@pytest.mark.parametrize("case, tail, fault", CASES, ids=[case for case, _, _ in CASES])
def test_trailer_cases_through_every_loader(tmp_path, case, tail, fault):
    data = WORKED_EXAMPLE + tail
    for name, load in loaders(tmp_path).items():
        if fault is None:
            tree, trailer = load(data)
            assert tavok_tools.to_bytes(tree) == WORKED_EXAMPLE, name
            assert tree.to_numpy()[:, :, 0].tolist() == WORKED_EXAMPLE_IMAGE, name
            if trailer != "unread":
                assert trailer == (ImageTrailer(3, 4, 0.25) if tail else None), name
        else:
            with pytest.raises(RuntimeError, match=r"^Invalid block file .*case\.bim: " + fault + "$"):
                load(data)


@pytest.mark.parametrize("case, tail, fault", CASES, ids=[case for case, _, _ in CASES])
def test_the_quick_trailer_reader_agrees(tmp_path, case, tail, fault):
    path = tmp_path / "case.bim"
    path.write_bytes(WORKED_EXAMPLE + tail)
    for source in (path, str(path), path.read_bytes()):
        if fault is not None and fault.startswith("image trailer"):
            with pytest.raises(RuntimeError, match=fault):
                tavok_tools.read_image_trailer(source)
        else:
            expected = ImageTrailer(3, 4, 0.25) if case == "valid" else None
            assert tavok_tools.read_image_trailer(source) == expected


def test_written_trailer_is_the_documented_bytes(tmp_path):
    tree = tavok_tools.from_bytes(WORKED_EXAMPLE)
    exact = ImageTrailer(4, 3, 0.0, exact=True)
    assert tavok_tools.to_bytes(tree, exact) == WORKED_EXAMPLE + trailer_bytes(4, 3, 0.0, mode=1)
    tavok_tools.save(tree, tmp_path / "t.bim", ImageTrailer(3, 3, 0.5))
    assert (tmp_path / "t.bim").read_bytes() == WORKED_EXAMPLE + trailer_bytes(3, 3, 0.5)
    # The module's own save never writes one.
    tavok.load(str(tmp_path / "t.bim")).save(str(tmp_path / "plain.bim"))
    assert (tmp_path / "plain.bim").read_bytes() == WORKED_EXAMPLE


@pytest.mark.parametrize(
    "trailer", [ImageTrailer(2, 2, 0.1), ImageTrailer(5, 1, 0.1), ImageTrailer(0, 3, 0.1)]
)
def test_a_trailer_that_does_not_fit_writes_nothing(tmp_path, trailer):
    tree = tavok_tools.from_bytes(WORKED_EXAMPLE)
    with pytest.raises(ValueError):
        tavok_tools.save(tree, tmp_path / "t.bim", trailer)
    with pytest.raises(ValueError):
        tavok_tools.to_bytes(tree, trailer)
    assert list(tmp_path.iterdir()) == []


def photo_like(rows, columns, channels, seed):
    """Smooth gradients with noise, and colours of equal intensity side by side."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns]
    base = (x * 255 // max(1, columns - 1) + y * 3) % 256
    image = np.stack([(base + 40 * k) % 256 for k in range(channels)], axis=2).astype(np.uint8)
    image[: rows // 2, : columns // 3] = rng.integers(
        0, 256, (rows // 2, columns // 3, channels), dtype=np.uint8
    )
    if channels >= 3:
        image[rows // 2 :, :8] = (255, 0, 0) + (0,) * (channels - 3)
        image[rows // 2 :, 8:16] = (0, 0, 255) + (0,) * (channels - 3)
    return image


@pytest.mark.parametrize("rows, columns, channels", [(37, 61, 3), (64, 64, 1), (20, 9, 4)])
def test_encoded_files_decode_to_the_image_size(tmp_path, rows, columns, channels):
    image = photo_like(rows, columns, channels, seed=rows)
    encoded = tavok_tools.encode(image, 4, 2, 0.05)
    path = tmp_path / "photo.bim"
    encoded.save(path)
    assert path.stat().st_size == encoded.file_bytes
    decoded = tavok_tools.decode(path)
    assert decoded.shape == image.shape
    np.testing.assert_array_equal(decoded, tavok_tools.decode(encoded.tree, rows=rows, columns=columns))
    assert tavok_tools.block_map(path, scale=1).shape == (rows, columns, 3)
    assert tavok_tools.decode(tavok_tools.load(path)).shape[:2] == (encoded.tree.resolution(),) * 2


def round_trip(tree):
    return pickle.loads(pickle.dumps(tree))


def test_trees_pickle_between_processes():
    trees = [tavok_tools.from_bytes(WORKED_EXAMPLE), tavok.bim(photo_like(30, 50, 3, 1), 2, 3, 0.1)]
    with concurrent.futures.ProcessPoolExecutor(2) as pool:
        returned = list(pool.map(round_trip, trees))
    for tree, back in zip(trees, returned):
        assert isinstance(back, tavok.bim)
        assert tavok_tools.to_bytes(back) == tavok_tools.to_bytes(tree)


def test_command_gives_back_the_photo_size(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    image = photo_like(107, 66, 3, seed=3)
    Image.fromarray(image).save(tmp_path / "photo.png")

    def tavok_command(*args):
        result = subprocess.run(["tavok", *args], cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        return result.stdout

    tavok_command("encode", "photo.png", "p.bim", "-t", "0.05", "--map", "map.png")
    tavok_command("decode", "p.bim", "back.png")
    tavok_command("decode", "p.bim", "canvas.png", "--canvas")
    back = tavok_tools.read_image(tmp_path / "back.png").pixels
    assert back.shape == image.shape
    np.testing.assert_array_equal(back, tavok_tools.decode(tmp_path / "p.bim"))
    assert tavok_tools.read_image(tmp_path / "canvas.png").pixels.shape == (128, 128, 3)
    # Enlarged three times by default: 4-pixel blocks drawn 12 wide.
    assert tavok_tools.read_image(tmp_path / "map.png").pixels.shape == (107 * 3, 66 * 3, 3)
    info = tavok_command("info", "p.bim")
    assert "image             66x107 (21186 bytes)" in info
    assert "threshold         0.05" in info
    size = (tmp_path / "p.bim").stat().st_size
    assert f"ratio             {21186 / size:.2f}:1 (against the image)" in info


def test_batch_rerun_with_another_threshold_rewrites_the_file(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    Image.fromarray(photo_like(40, 40, 3, seed=4)).save(tmp_path / "a.png")
    outputs = []
    for threshold in ("0.3", "0", "0"):
        result = subprocess.run(
            ["tavok", "encode", "-o", "out", "-t", threshold, "a.png"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
        outputs.append(result.stdout + result.stderr)
        trailer = tavok_tools.read_image_trailer(tmp_path / "out" / "a.bim")
        assert trailer == ImageTrailer(40, 40, float(np.float32(threshold)))
    assert "kept" not in outputs[1]
    assert "kept" in outputs[2]


SAMPLE_PHOTO = Path(__file__).resolve().parent.parent / "docs" / "sample.png"


def equal_intensity_stripes(channels):
    """Colours of one intensity side by side, which the spread rule cannot tell apart."""
    image = np.zeros((33, 47, channels), np.uint8)
    image[:, ::2, 0] = 255
    image[:, 1::2, channels - 1] = 255
    return image


@pytest.mark.parametrize("channels", [2, 3, 4])
def test_lossless_encodes_decode_to_every_pixel(tmp_path, channels):
    image = equal_intensity_stripes(channels)
    assert not np.array_equal(tavok_tools.decode(tavok_tools.encode(image, 4, 2, 0.0)), image)
    encoded = tavok_tools.encode(image, 4, 2, 0.7, exact=True)
    encoded.save(tmp_path / "exact.bim")
    assert tavok_tools.read_image_trailer(tmp_path / "exact.bim") == ImageTrailer(33, 47, 0.0, exact=True)
    np.testing.assert_array_equal(tavok_tools.decode(tmp_path / "exact.bim"), image)
    np.testing.assert_array_equal(tavok.load(str(tmp_path / "exact.bim")).to_numpy(), encoded.tree.to_numpy())


def test_lossless_command_gives_back_the_photo(tmp_path):
    pytest.importorskip("PIL.Image")
    for args in (["encode", "--lossless", str(SAMPLE_PHOTO), "p.bim"], ["decode", "p.bim", "back.png"]):
        result = subprocess.run(["tavok", *args], cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
    assert (
        "PSNR inf dB (exact)"
        in subprocess.run(
            ["tavok", "encode", "--lossless", str(SAMPLE_PHOTO), "q.bim"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
        ).stdout
    )
    photo = tavok_tools.read_image(SAMPLE_PHOTO).pixels
    np.testing.assert_array_equal(tavok_tools.read_image(tmp_path / "back.png").pixels, photo)
    assert (
        "split rule        exact"
        in subprocess.run(["tavok", "info", "p.bim"], cwd=tmp_path, capture_output=True, text=True).stdout
    )


def test_batch_rerun_switching_to_lossless_rewrites_the_file(tmp_path):
    tavok_tools.write_image(tmp_path / "a.png", equal_intensity_stripes(3))
    for flags, exact in ((["-t", "0"], False), (["--lossless"], True)):
        result = subprocess.run(
            ["tavok", "encode", "-o", "out", *flags, "a.png"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
        assert "kept" not in result.stdout + result.stderr
        assert tavok_tools.read_image_trailer(tmp_path / "out" / "a.bim").exact is exact
    np.testing.assert_array_equal(tavok_tools.decode(tmp_path / "out" / "a.bim"), equal_intensity_stripes(3))
