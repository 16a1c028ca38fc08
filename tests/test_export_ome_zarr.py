"""to_ome_zarr and tavok export to OME-Zarr: every level the exact box average of the image,
equal to the block file's overviews where they line up, valid OME-Zarr read back by ome-zarr."""

import concurrent.futures
import os

import numpy as np
import pytest
from box_averages import box_average

import tavok
import tavok_tools

zarr = pytest.importorskip("zarr")
ZARR_3 = int(zarr.__version__.split(".")[0]) >= 3


def block_file_of(image, path, pixels_per_block=2):
    tree = tavok.bim(image, pixels_per_block, 2, 0.0)
    rows, columns, _ = image.shape
    tavok_tools.save(tree, str(path), tavok_tools.ImageTrailer(rows, columns, 0.0))
    return tavok_tools.open_block_file(str(path))


def noise(rows, columns, channels, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (rows, columns, channels), dtype=np.uint8)


def levels_of(location):
    group = zarr.open_group(str(location), mode="r")
    count = len(list(group.array_keys()))
    return [np.asarray(group[str(level)]).transpose(1, 2, 0) for level in range(count)]


# Images that sit off the canvas's origin by odd and even margins, one that fills its canvas,
# one of a single pixel; chunk sides whose levels end inside a chunk and on its edge.
CASES = [
    ((150, 100, 3), 16),
    ((37, 61, 1), 8),
    ((1, 1, 4), 2),
    ((64, 64, 3), 32),
    ((130, 70, 2), 6),
]


@pytest.mark.parametrize("version", ["0.4", "0.5"])
@pytest.mark.parametrize(("shape", "chunks"), CASES)
def test_levels_are_box_averages_of_the_image(tmp_path, shape, chunks, version):
    image = noise(*shape)
    block_file = block_file_of(image, tmp_path / "image.bim")
    if version == "0.5" and not ZARR_3:
        with pytest.raises(ValueError, match="Zarr format 3"):
            tavok_tools.to_ome_zarr(block_file, tmp_path / "image.ome.zarr", version=version, chunks=chunks)
        return
    exported = tavok_tools.to_ome_zarr(
        block_file, tmp_path / "image.ome.zarr", version=version, chunks=chunks, threads=3
    )
    levels = levels_of(tmp_path / "image.ome.zarr")
    assert [level.shape[:2] for level in levels] == list(exported.level_shapes)
    assert max(levels[-1].shape[:2]) <= chunks and (len(levels) == 1 or max(levels[-2].shape[:2]) > chunks)
    for k, level in enumerate(levels):
        np.testing.assert_array_equal(level, box_average(image, k))


@pytest.mark.parametrize("chunks", [4, 16])
def test_levels_of_a_canvas_filling_image_are_its_overviews(tmp_path, chunks):
    image = noise(64, 64, 3, seed=1)
    block_file = block_file_of(image, tmp_path / "image.bim", pixels_per_block=4)
    assert block_file.image_window == (0, 0, 64, 64)
    tavok_tools.to_ome_zarr(block_file, tmp_path / "image.ome.zarr", chunks=chunks)
    for k, level in enumerate(levels_of(tmp_path / "image.ome.zarr")):
        np.testing.assert_array_equal(level, block_file.overview(1 << k))


def test_level_zero_is_the_trailer_window_not_the_canvas(tmp_path):
    image = noise(90, 40, 3, seed=2)
    block_file = block_file_of(image, tmp_path / "image.bim")
    tavok_tools.to_ome_zarr(str(tmp_path / "image.bim"), tmp_path / "image.ome.zarr", chunks=32)
    level = levels_of(tmp_path / "image.ome.zarr")[0]
    np.testing.assert_array_equal(level, block_file.window(*block_file.image_window))


def test_validated_and_read_back_by_ome_zarr(tmp_path):
    pytest.importorskip("ome_zarr")
    models = pytest.importorskip("ome_zarr_models")
    from ome_zarr.io import parse_url
    from ome_zarr.reader import Reader

    image = noise(100, 75, 3, seed=3)
    block_file = block_file_of(image, tmp_path / "image.bim")
    location = tmp_path / "image.ome.zarr"
    tavok_tools.to_ome_zarr(block_file, location, chunks=16)
    validated = models.open_ome_zarr(zarr.open_group(str(location), mode="r"))
    assert [axis.name for axis in validated.attributes.multiscales[0].axes] == ["c", "y", "x"]
    node = next(iter(Reader(parse_url(str(location)))()))
    for k, level in enumerate(node.data):
        np.testing.assert_array_equal(np.asarray(level).transpose(1, 2, 0), box_average(image, k))


@pytest.mark.parametrize("compressor", ["zstd", "blosc"])
def test_compressors_and_executors_write_the_same_levels(tmp_path, compressor):
    image = noise(70, 50, 3, seed=4)
    block_file = block_file_of(image, tmp_path / "image.bim")
    with concurrent.futures.ThreadPoolExecutor(2) as executor:
        tavok_tools.to_ome_zarr(
            block_file, tmp_path / "a.ome.zarr", chunks=8, compressor=compressor, executor=executor
        )
    tavok_tools.to_ome_zarr(block_file, tmp_path / "b.ome.zarr", chunks=8, threads=1, memory_budget=1)
    for a, b in zip(levels_of(tmp_path / "a.ome.zarr"), levels_of(tmp_path / "b.ome.zarr")):
        np.testing.assert_array_equal(a, b)


def test_a_dask_cluster_writes_the_same_levels(tmp_path):
    distributed = pytest.importorskip("distributed")
    image = noise(70, 50, 3, seed=6)
    block_file = block_file_of(image, tmp_path / "image.bim")
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        tavok_tools.to_ome_zarr(block_file, tmp_path / "a.ome.zarr", chunks=8, executor=client)
    for k, level in enumerate(levels_of(tmp_path / "a.ome.zarr")):
        np.testing.assert_array_equal(level, box_average(image, k))


def test_fsspec_url(tmp_path):
    pytest.importorskip("fsspec")
    image = noise(40, 30, 1, seed=5)
    block_file = block_file_of(image, tmp_path / "image.bim")
    tavok_tools.to_ome_zarr(block_file, "memory://exported/image.ome.zarr", chunks=8)
    group = zarr.open_group("memory://exported/image.ome.zarr", mode="r")
    np.testing.assert_array_equal(np.asarray(group["1"]).transpose(1, 2, 0), box_average(image, 1))


def test_a_failed_export_leaves_nothing(tmp_path, monkeypatch):
    from tavok_tools.export import image_windows

    block_file = block_file_of(noise(64, 64, 3), tmp_path / "image.bim")

    def failing(self, top, left, rows, columns):
        raise OSError("the disk went away")

    monkeypatch.setattr(image_windows.ImageWindows, "read", failing)
    with pytest.raises(OSError, match="went away"):
        tavok_tools.to_ome_zarr(block_file, tmp_path / "image.ome.zarr", chunks=8)
    assert sorted(os.listdir(tmp_path)) == ["image.bim"]


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"version": "0.3"}, ValueError, "version must be one of 0.4, 0.5"),
        ({"chunks": 7}, ValueError, "even number"),
        ({"compressor": "lz4"}, ValueError, "compressor must be one of zstd, blosc"),
        ({"threads": -1}, ValueError, "threads must be"),
        ({"executor": object()}, TypeError, "executor must be"),
    ],
)
def test_refusals(tmp_path, arguments, error, message):
    block_file = block_file_of(noise(8, 8, 1), tmp_path / "image.bim")
    with pytest.raises(error, match=message):
        tavok_tools.to_ome_zarr(block_file, tmp_path / "image.ome.zarr", **arguments)
    assert not (tmp_path / "image.ome.zarr").exists()


def test_an_existing_output_is_kept_unless_overwritten(tmp_path):
    block_file = block_file_of(noise(8, 8, 1), tmp_path / "image.bim")
    tavok_tools.to_ome_zarr(block_file, tmp_path / "image.ome.zarr")
    with pytest.raises(FileExistsError, match="overwrite"):
        tavok_tools.to_ome_zarr(block_file, tmp_path / "image.ome.zarr")
    other = block_file_of(noise(8, 8, 1, seed=9), tmp_path / "other.bim")
    tavok_tools.to_ome_zarr(other, tmp_path / "image.ome.zarr", overwrite=True)
    np.testing.assert_array_equal(
        levels_of(tmp_path / "image.ome.zarr")[0], other.window(*other.image_window)
    )
    assert sorted(os.listdir(tmp_path)) == ["image.bim", "image.ome.zarr", "other.bim"]


def test_a_tree_cannot_go_to_other_processes(tmp_path):
    tree = tavok.bim(noise(8, 8, 1), 2)
    with concurrent.futures.ProcessPoolExecutor(1) as executor, pytest.raises(TypeError, match="save it"):
        tavok_tools.to_ome_zarr(tree, tmp_path / "image.ome.zarr", executor=executor)
