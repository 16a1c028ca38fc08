"""What tavok encode decides from its command line: the whole image, streaming construction or a
batch, and where the work runs."""

import os

import numpy as np
import pytest

from tavok_cli.errors import CliError
from tavok_cli.main import build_parser, parse_arguments
from tavok_cli.plans.encode import EncodeMode, plan_encode

PIXELS = np.arange(8 * 8 * 3, dtype=np.uint8).reshape(8, 8, 3)  # 64 pixels
DASK = "tcp://127.0.0.1:8786"  # never reached: planning connects to nothing


def write_png(path):
    Image = pytest.importorskip("PIL.Image")
    Image.fromarray(PIXELS).save(path)


def write_zarr(path):
    zarr = pytest.importorskip("zarr")
    store = zarr.open(str(path), mode="w", shape=PIXELS.shape, chunks=(4, 4, 3), dtype=PIXELS.dtype)
    store[...] = PIXELS


def write_tiff(path):
    tifffile = pytest.importorskip("tifffile")
    tifffile.imwrite(str(path), PIXELS, tile=(16, 16), photometric="rgb")


WRITERS = {".png": write_png, ".zarr": write_zarr, ".tif": write_tiff}


def plan_for(tmp_path, monkeypatch, argv):
    monkeypatch.chdir(tmp_path)
    for name in ("a.png", "b.png", "scan.zarr", "scan.tif"):
        if name in argv:
            WRITERS[os.path.splitext(name)[1]](tmp_path / name)
    return plan_encode(parse_arguments(build_parser(), ["encode", *argv]))


@pytest.mark.parametrize(
    "argv, mode, dask",
    [
        (["a.png", "a.bim"], EncodeMode.WHOLE, None),
        (["--stream-above", "64", "a.png", "a.bim"], EncodeMode.WHOLE, None),
        (["--stream-above", "63", "a.png", "a.bim"], EncodeMode.STREAMED, None),
        (["--stream", "a.png", "a.bim"], EncodeMode.STREAMED, None),
        # A chunked store streams whatever its size; --stream-above, when given, decides instead.
        (["scan.zarr", "scan.bim"], EncodeMode.STREAMED, None),
        (["scan.tif", "scan.bim"], EncodeMode.STREAMED, None),
        (["--stream-above", "64", "scan.zarr", "scan.bim"], EncodeMode.WHOLE, None),
        (["--stream-above", "63", "scan.zarr", "scan.bim"], EncodeMode.STREAMED, None),
        # --lossless keeps every pixel only in a one-piece build: a store is then read whole.
        (["--lossless", "scan.zarr", "scan.bim"], EncodeMode.WHOLE, None),
        # --dask with IMAGE OUT streams the image on the cluster, as the usage line says.
        (["--dask", DASK, "a.png", "a.bim"], EncodeMode.STREAMED, DASK),
        # --dask with one IMAGE OUT serves the pieces of its streaming construction.
        (["--dask", DASK, "scan.tif", "scan.bim"], EncodeMode.STREAMED, DASK),
        (["--dask", DASK, "--stream", "a.png", "a.bim"], EncodeMode.STREAMED, DASK),
    ],
)
def test_one_image_is_built_whole_or_streamed(tmp_path, monkeypatch, argv, mode, dask):
    plan = plan_for(tmp_path, monkeypatch, argv)
    assert (plan.mode, plan.sources, plan.output, plan.dask) == (mode, (argv[-2],), argv[-1], dask)
    if mode is EncodeMode.WHOLE:
        np.testing.assert_array_equal(plan.image, PIXELS)
    else:
        assert plan.image.shape == PIXELS.shape


@pytest.mark.parametrize(
    "argv, jobs, dask, located",
    [
        (["-o", "out", "a.png", "b.png"], 1, None, lambda name: name),
        (["-j", "3", "-o", "out", "a.png", "b.png"], 3, None, lambda name: name),
        # Workers may run in other folders: they are given local paths in full.
        (["--dask", DASK, "-o", "out", "a.png", "b.png"], 1, DASK, os.path.abspath),
    ],
)
def test_an_output_folder_is_a_batch(tmp_path, monkeypatch, argv, jobs, dask, located):
    plan = plan_for(tmp_path, monkeypatch, argv)
    assert plan.mode is EncodeMode.BATCH and plan.image is None
    assert plan.sources == (located("a.png"), located("b.png")) and plan.output == located("out")
    assert (plan.jobs, plan.dask) == (jobs, dask)


@pytest.mark.parametrize(
    "argv, message",
    [
        # Several images need a folder for their block files.
        (["--dask", DASK, "a.png", "b.png", "c.bim"], "several images with --output-dir DIR"),
        # IMAGE and OUT swapped: the message names the order, not an -o that was not given.
        (["--dask", DASK, "a.bim", "a.png"], "give IMAGE first and OUT second"),
        (["--lossless", "-t", "0.2", "a.png", "a.bim"], "--lossless keeps every pixel and uses no threshold"),
        (["--stream", "-o", "out", "a.png"], "--stream and --stream-above work with a single IMAGE"),
        (["--lossless", "--stream", "a.png", "a.bim"], "--lossless cannot encode a.png by streaming"),
    ],
)
def test_what_cannot_be_done_is_refused_when_planned(tmp_path, monkeypatch, argv, message):
    with pytest.raises(CliError, match=message):
        plan_for(tmp_path, monkeypatch, argv)
    assert sorted(os.listdir(tmp_path)) == sorted(name for name in ("a.png", "b.png") if name in argv)
