"""OME-Zarr images as input of tavok encode and encode_large, and napari's reader of block files
through npe2."""

import subprocess

import numpy as np
import pytest
from console_script import TAVOK
from test_export_ome_zarr import block_file_of, noise

import tavok_tools
from tavok_tools.export.zarr_stores import create_array, create_group
from tavok_tools.large.ome_zarr_images import ome_zarr_image

zarr = pytest.importorskip("zarr")


def five_dimensional(path, times, planes):
    """An OME-Zarr 0.4 image of axes t, c, z, y, x; pixels (y, x, c) of its first plane."""
    pixels = noise(20, 30, 3, seed=7)
    group = create_group(str(path), 2, {})
    create_array(group, "0", (times, 3, planes, 20, 30), (1, 3, 1, 8, 8), "zstd", 2)
    group["0"][0, :, 0] = pixels.transpose(2, 0, 1)
    names = [("t", "time"), ("c", "channel"), ("z", "space"), ("y", "space"), ("x", "space")]
    axes = [{"name": name, "type": kind} for name, kind in names]
    group.attrs["multiscales"] = [{"version": "0.4", "axes": axes, "datasets": [{"path": "0"}]}]
    return pixels


@pytest.mark.parametrize("version", ["0.4", "0.5"])
def test_an_exported_image_encodes_back_to_the_same_pixels(tmp_path, version):
    if version == "0.5" and int(zarr.__version__.split(".")[0]) < 3:
        pytest.skip("Zarr 2 cannot write OME-Zarr 0.5")
    image = noise(70, 45, 3)
    block_file_of(image, tmp_path / "image.bim")
    tavok_tools.to_ome_zarr(
        str(tmp_path / "image.bim"), tmp_path / "image.ome.zarr", version=version, chunks=16
    )
    for streamed in ([], ["--stream"]):
        subprocess.run(
            [TAVOK, "encode", *streamed, "image.ome.zarr", "back.bim", "-t", "0", "-p", "2"],
            cwd=tmp_path,
            check=True,
            capture_output=True,
        )
        back = tavok_tools.open_block_file(str(tmp_path / "back.bim"))
        np.testing.assert_array_equal(back.window(*back.image_window), image)


def test_one_plane_of_five_axes_is_read_in_tavoks_order(tmp_path):
    pixels = five_dimensional(tmp_path / "scan.ome.zarr", 1, 1)
    source = ome_zarr_image("scan.ome.zarr", zarr.open_group(str(tmp_path / "scan.ome.zarr"), mode="r"))
    assert source.shape == (20, 30, 3)
    np.testing.assert_array_equal(source[2:9, 5:20], pixels[2:9, 5:20])
    encoded = tavok_tools.encode_large(source, str(tmp_path / "scan.bim"), 2, 2, 0.0)
    assert encoded.psnr == float("inf")


@pytest.mark.parametrize(("times", "planes", "message"), [(2, 1, "2 time points"), (1, 3, "3 z-planes")])
def test_more_than_one_plane_is_refused(tmp_path, times, planes, message):
    five_dimensional(tmp_path / "scan.ome.zarr", times, planes)
    result = subprocess.run(
        [TAVOK, "encode", "scan.ome.zarr", "scan.bim"], cwd=tmp_path, capture_output=True, text=True
    )
    assert (
        result.returncode == 1
        and message in result.stderr
        and "one time point and one z-plane" in result.stderr
    )
    assert not (tmp_path / "scan.bim").exists()


def test_napari_reader_through_npe2(tmp_path):
    npe2 = pytest.importorskip("npe2")
    pytest.importorskip("dask")
    image = noise(300, 200, 3, seed=8)
    block_file = block_file_of(image, tmp_path / "image.bim")
    manager = npe2.PluginManager.instance()
    manager.discover()
    assert "tavok" in manager._manifests
    ((levels, options, kind),) = npe2.read(
        [str(tmp_path / "image.bim")], stack=False, plugin_name="tavok.read_block_file"
    )
    assert kind == "image" and options["multiscale"] and options["rgb"]
    assert [level.shape for level in levels] == [
        level.shape for level in tavok_tools.to_dask_multiscale(block_file, 512)
    ]
    np.testing.assert_array_equal(np.asarray(levels[0]), block_file.window())
    with_map = npe2.read(
        [str(tmp_path / "image.bim")], stack=False, plugin_name="tavok.read_block_file_with_map"
    )
    picture, map_options, _ = with_map[1]
    assert map_options["name"] == "image.bim block map"
    np.testing.assert_array_equal(
        np.asarray(picture[100:300, 0:512]),
        tavok_tools.block_map(block_file, top=100, left=0, rows=200, columns=512, scale=1),
    )
