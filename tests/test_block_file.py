"""The block file: exact bytes, round trips, failures, and files nobody should trust."""

import os

import numpy as np
import pytest
from block_files import accepted_files, header, refused_files, zero_tree

import tavok


def write(tmp_path, data, name="tree.bin"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def resave(tmp_path, tree):
    path = tmp_path / "resaved.bin"
    tree.save(str(path))
    return path.read_bytes()


ACCEPTED = accepted_files()
REFUSED = refused_files()


@pytest.mark.parametrize("data", [data for _, data in ACCEPTED], ids=[name for name, _ in ACCEPTED])
def test_loaded_files_save_back_byte_for_byte(tmp_path, data):
    tree = tavok.load(write(tmp_path, data))
    assert resave(tmp_path, tree) == data


def test_constant_top_block_reports_pixels_per_block_zero(tmp_path):
    tree = tavok.load(write(tmp_path, header(8, 3, 0, 2) + b"C\x01\x02\x03"))
    assert (tree.resolution(), tree.pixels_per_block(), tree.blocks_per_block()) == (8, 0, 2)


def built_trees():
    rng = np.random.default_rng(7)
    noise = rng.integers(0, 256, (37, 23, 3), dtype=np.uint8)
    ramp = np.add.outer(np.arange(40), np.arange(33)).astype(np.uint8)[:, :, None]
    yield "zeros", tavok.zeros(100, 30, 3, 16)
    yield "zeros bpb 3", tavok.zeros(10, 10, 2, 2, 3)
    yield "noise", tavok.bim(noise, 2)
    yield "noise lossy", tavok.bim(noise, 4, 2, 0.3)
    yield "ramp", tavok.bim(ramp, 2, 3, 0.05)
    yield "uniform", tavok.bim(np.full((8, 8, 4), 9, np.uint8), 8)
    # Records of 13 bytes straddle the writer's megabyte pieces.
    yield "noise over a megabyte", tavok.bim(rng.integers(0, 256, (700, 700, 3), dtype=np.uint8), 2)


@pytest.mark.parametrize("name, tree", list(built_trees()), ids=[name for name, _ in built_trees()])
def test_built_trees_round_trip(tmp_path, name, tree):
    first = resave(tmp_path, tree)
    loaded = tavok.load(write(tmp_path, first, "first.bin"))
    assert resave(tmp_path, loaded) == first
    np.testing.assert_array_equal(loaded.to_numpy(), tree.to_numpy())
    assert (loaded.resolution(), loaded.pixels_per_block(), loaded.blocks_per_block()) == (
        tree.resolution(),
        tree.pixels_per_block(),
        tree.blocks_per_block(),
    )


@pytest.mark.parametrize("data, fault", [(d, f) for _, d, f in REFUSED], ids=[n for n, _, _ in REFUSED])
def test_damaged_files_are_refused(tmp_path, capfd, data, fault):
    path = write(tmp_path, data)
    with pytest.raises(RuntimeError) as error:
        tavok.load(path)
    assert str(error.value) == f"Invalid block file {path}: {fault}"
    assert capfd.readouterr() == ("", "")


def test_missing_file_cannot_be_loaded(tmp_path):
    path = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError, match=f"^Error opening file for reading: {path}$"):
        tavok.load(path)


def test_directory_cannot_be_loaded(tmp_path):
    with pytest.raises(RuntimeError, match="Is a directory"):
        tavok.load(str(tmp_path))


def test_save_into_missing_directory_raises_and_creates_nothing(tmp_path, capfd):
    path = str(tmp_path / "no" / "such.bin")
    with pytest.raises(RuntimeError, match=f"^Error opening file for writing: {path}$"):
        tavok.zeros(4, 4, 1, 2).save(path)
    assert list(tmp_path.iterdir()) == []
    assert capfd.readouterr() == ("", "")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_save_reports_a_full_disk(capfd):
    with pytest.raises(RuntimeError, match=r"^Error writing file /dev/full: No space left on device$"):
        tavok.zeros(4, 4, 1, 2).save("/dev/full")
    assert capfd.readouterr() == ("", "")


def test_save_replaces_an_existing_file(tmp_path):
    path = write(tmp_path, b"x" * 1000)
    tavok.zeros(4, 4, 1, 2).save(path)
    assert (tmp_path / "tree.bin").read_bytes() == zero_tree(4, 1, 2, 2)
