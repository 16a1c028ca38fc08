"""tavok encode of Zarr stores and tiled TIFFs, and of images above --stream-above, by streaming
construction: the same block file as the one-piece build, and the same result line."""

import os
import re
import sys

import numpy as np
import pytest
from console_script import succeed, tavok

import tavok_tools
from tavok_cli.main import main
from tavok_tools.files.extras import install_command

zarr = pytest.importorskip("zarr")
tifffile = pytest.importorskip("tifffile")
Image = pytest.importorskip("PIL.Image")


def image_with_flat_patch(rows, columns, channels, seed=0):
    """Noise with a flat corner: the tree gets both constant and pixel blocks."""
    rng = np.random.default_rng(seed)
    image = rng.integers(0, 256, (rows, columns, channels), dtype=np.uint8)
    image[: rows // 2, : columns // 3] = rng.integers(0, 256, channels, dtype=np.uint8)
    return image


def write_zarr(path, pixels, chunks=(16, 16)):
    store = zarr.open(
        str(path), mode="w", shape=pixels.shape, chunks=chunks + pixels.shape[2:], dtype=pixels.dtype
    )
    store[...] = pixels
    return path


def write_tiff(path, pixels):
    # A pyramid, as slide scanners write them: the image and a copy at half size. The samples of
    # a pixel lie together, whatever their number.
    channels = pixels.shape[2]
    options = {"tile": (16, 16), "photometric": "rgb" if channels >= 3 else "minisblack"}
    if channels > 1:
        options["planarconfig"] = "contig"
    with tifffile.TiffWriter(str(path)) as tiff:
        tiff.write(pixels, subifds=1, **options)
        tiff.write(pixels[::2, ::2], subfiletype=1, **options)
    return path


def one_piece_bytes(pixels, p, b, t):
    encoded = tavok_tools.encode(pixels, p, b, t)
    return tavok_tools.to_bytes(encoded.tree, encoded.trailer)


def read_png(path):
    with Image.open(path) as opened:
        array = np.asarray(opened)
    return array[:, :, np.newaxis] if array.ndim == 2 else array


SOURCES = {"zarr": (write_zarr, "scan.zarr"), "tiff": (write_tiff, "scan.tif")}


@pytest.mark.parametrize("kind", sorted(SOURCES))
@pytest.mark.parametrize(
    ("shape", "p", "b", "t"),
    [
        ((37, 53, 3), 4, 2, 0.1),  # margins on every side, odd ones
        ((64, 64, 4), 2, 3, 0.05),
        ((90, 31, 2), 3, 2, 0.0),
        ((40, 40, 3), 4, 2, 1.0),  # the whole canvas one colour
    ],
)
def test_streamed_store_gives_the_one_piece_file(tmp_path, kind, shape, p, b, t):
    pixels = image_with_flat_patch(*shape)
    write, name = SOURCES[kind]
    write(tmp_path / name, pixels)
    flags = ["-p", p, "-b", b, "-t", t]
    streamed = succeed("encode", "--stream", "--progress", *flags, name, "out.bim", cwd=tmp_path)
    assert (tmp_path / "out.bim").read_bytes() == one_piece_bytes(pixels, p, b, t)
    # The bar counts pieces, and ends full.
    pieces = re.findall(r"\] (\d+)/(\d+)", streamed.stderr)
    assert pieces and pieces[-1][0] == pieces[-1][1]
    # The same line as the one-piece build of the same pixels prints.
    Image.fromarray(pixels).save(tmp_path / "same.png")
    whole = succeed("encode", *flags, "same.png", "whole.bim", cwd=tmp_path)
    assert streamed.stdout == whole.stdout.replace("same.png", name).replace("whole.bim", "out.bim")


@pytest.mark.parametrize("kind", sorted(SOURCES))
def test_streamed_grey_file_decodes_to_the_pixels(tmp_path, kind):
    # In grey at threshold 0 only equal pixels join, so the file holds the image exactly.
    pixels = image_with_flat_patch(45, 70, 1, seed=3)
    write, name = SOURCES[kind]
    write(tmp_path / name, pixels)
    succeed("encode", "--stream", "-t", 0, name, "out.bim", cwd=tmp_path)
    succeed("decode", "out.bim", "back.png", cwd=tmp_path)
    np.testing.assert_array_equal(read_png(tmp_path / "back.png"), pixels)


def test_small_store_is_encoded_whole_until_stream_above_is_passed(tmp_path):
    pixels = image_with_flat_patch(30, 40, 3)
    write_zarr(tmp_path / "scan.zarr", pixels)
    Image.fromarray(pixels).save(tmp_path / "photo.png")
    for name in ("scan.zarr", "photo.png"):
        output = tmp_path / f"{name}.bim"
        # Only the one-piece build keeps every pixel, so --lossless tells which path was taken.
        succeed("encode", "--lossless", "--stream-above", 1200, name, output, cwd=tmp_path)
        output.unlink()
        refused = tavok("encode", "--lossless", "--stream-above", 1199, name, output, cwd=tmp_path)
        assert refused.returncode == 1
        assert "--lossless cannot encode" in refused.stderr
        assert not output.exists()
        streamed = succeed("encode", "--progress", "--stream-above", 1199, name, output, cwd=tmp_path)
        assert "1/1" in streamed.stderr
        assert output.read_bytes() == one_piece_bytes(pixels, 4, 2, 0.1)


def test_ordinary_png_keeps_its_path_and_line(tmp_path):
    pixels = image_with_flat_patch(50, 60, 3)
    Image.fromarray(pixels).save(tmp_path / "photo.png")
    result = succeed("encode", "--progress", "photo.png", "photo.bim", cwd=tmp_path)
    expected = tavok_tools.encode(pixels, 4, 2, 0.1)
    assert (tmp_path / "photo.bim").read_bytes() == tavok_tools.to_bytes(expected.tree, expected.trailer)
    nodes = expected.stats["nodes"]
    assert result.stdout.startswith(
        f"photo.png -> photo.bim: image 60x50x3 = 9000 B, file {expected.file_bytes} B, "
        f"ratio {9000 / expected.file_bytes:.2f}:1, {nodes['constant']} constant + {nodes['pixel']} pixel blocks, PSNR "
    )
    assert result.stderr == ""  # no bar of pieces


def _corrupt_a_chunk(path):
    write_zarr(path, image_with_flat_patch(40, 40, 3))
    chunk = next(p for p in sorted(path.rglob("*")) if p.is_file() and p.name not in ("zarr.json", ".zarray"))
    chunk.write_bytes(b"not a compressed chunk")


def _zarr_of(pixels):
    return lambda path: write_zarr(path, pixels)


BAD_SOURCES = [
    ("missing", lambda path: None, "no such file or directory"),
    ("float", _zarr_of(np.zeros((20, 20, 3), np.float32)), "dtype uint8"),
    ("2-D", _zarr_of(np.zeros((20, 20), np.uint8)), "three dimensions"),
    ("4-D", _zarr_of(np.zeros((20, 20, 3, 1), np.uint8)), "three dimensions"),
    (
        "group",
        lambda path: zarr.open_group(str(path), mode="w").zeros(name="a", shape=(4, 4, 3), dtype="u1"),
        "group",
    ),
    ("bad chunk", _corrupt_a_chunk, "cannot encode scan.zarr"),
]


@pytest.mark.parametrize(
    ("make", "message"), [case[1:] for case in BAD_SOURCES], ids=[case[0] for case in BAD_SOURCES]
)
def test_bad_store_gives_one_error_and_no_output(tmp_path, make, message):
    make(tmp_path / "scan.zarr")
    before = set(os.listdir(tmp_path))
    result = tavok("encode", "--stream", "scan.zarr", "out/scan.bim", cwd=tmp_path)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tavok encode: error: ") and message in lines[0], (
        result.stderr
    )
    assert result.stdout == ""
    assert set(os.listdir(tmp_path)) - before <= {"out"}
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_missing_extra_is_named(tmp_path, monkeypatch, capsys):
    write_zarr(tmp_path / "scan.zarr", image_with_flat_patch(20, 20, 3))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(sys.modules, "zarr", None)  # import zarr now fails
    assert main(["encode", "scan.zarr", "scan.bim"]) == 1
    assert f"needs zarr: {install_command('large')}" in capsys.readouterr().err
    assert not (tmp_path / "scan.bim").exists()


def test_stores_and_stream_are_refused_with_output_dir(tmp_path):
    write_zarr(tmp_path / "scan.zarr", image_with_flat_patch(20, 20, 3))
    result = tavok("encode", "-o", "out", "scan.zarr", cwd=tmp_path)
    assert result.returncode == 2
    assert "work with a single IMAGE and OUT" in result.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("kind", sorted(SOURCES))
def test_pieces_built_on_a_dask_cluster_give_the_one_piece_file(tmp_path, kind):
    distributed = pytest.importorskip("distributed")
    pixels = image_with_flat_patch(37, 53, 3)
    write, name = SOURCES[kind]
    write(tmp_path / name, pixels)
    # Workers in processes of their own: each reads its pieces from the store, opened again there.
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster:
        succeed("encode", "--dask", cluster.scheduler_address, name, "out.bim", cwd=tmp_path)
    assert (tmp_path / "out.bim").read_bytes() == one_piece_bytes(pixels, 4, 2, 0.1)
