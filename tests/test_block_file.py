"""The block file: exact bytes, round trips, failures, and files nobody should trust."""

import os

import numpy as np
import pytest
from block_files import WORKED_EXAMPLE, header, zero_tree

import tavok


def write(tmp_path, data, name="tree.bin"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def resave(tmp_path, tree):
    path = tmp_path / "resaved.bin"
    tree.save(str(path))
    return path.read_bytes()


@pytest.mark.parametrize(
    "data",
    [
        WORKED_EXAMPLE,
        header(8, 3, 0, 2) + b"C\x01\x02\x03",  # a constant top block
        zero_tree(4, 1, 2, 2),  # 37 bytes
        header(4, 2, 2, 2) + b"I" + b"E" * 3 + b"B" + bytes(8),
        header(6, 1, 2, 3) + b"I" + b"C\x09" * 9,
        header(0, 3, 0, 0) + b"C\x00\x00\x00",
        header(2, 0, 2, 2) + b"B",  # no channels: an empty payload
    ],
)
def test_loaded_files_save_back_byte_for_byte(tmp_path, data):
    tree = tavok.load(write(tmp_path, data))
    assert resave(tmp_path, tree) == data


def test_golden_sizes():
    assert len(WORKED_EXAMPLE) == 34
    assert len(zero_tree(4, 1, 2, 2)) == 37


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


MALFORMED = [
    ("empty file", b"", "header needs 16 bytes"),
    ("short header", header(4, 1, 2, 2)[:15], "header needs 16 bytes"),
    ("no record", header(4, 1, 2, 2), "record is missing"),
    ("unknown tag", header(2, 1, 2, 2) + b"X", "unknown block tag 0x58"),
    ("zero tag", header(2, 1, 2, 2) + b"\x00", "unknown block tag 0x00"),
    ("pixels cut short", header(2, 1, 2, 2) + b"B\x01\x02\x03", "pixel block needs 4 bytes"),
    ("colour cut short", header(2, 3, 0, 2) + b"C\x01", "constant block needs 3 bytes"),
    ("children missing", header(4, 1, 2, 2) + b"IB", "needs 4 child records"),
    ("later child missing", header(4, 1, 2, 2) + b"I" + (b"C\x00") * 3, "record is missing"),
    ("child cut short", header(4, 1, 2, 2) + b"I" + (b"B" + bytes(4)) * 3 + b"B", "pixel block needs 4"),
    ("trailing bytes", WORKED_EXAMPLE + b"\x00", "1 bytes left after the last record"),
    ("internal under bpb 1", header(4, 1, 2, 1) + b"I" + b"C\x00", "blocks per block 1"),
    ("internal under bpb 0", header(4, 1, 2, 0) + b"I" + b"C\x00", "blocks per block 0"),
    ("side not a multiple", header(5, 1, 2, 2) + b"I" + b"C\x00" * 4, "side 5 does not split"),
    ("side zero", header(0, 1, 2, 2) + b"I" + b"C\x00" * 4, "side 0 does not split"),
    ("pixels under ppb 0", header(4, 1, 0, 2) + b"B", "pixel block under pixels per block 0"),
    ("pixels in a larger region", header(4, 1, 2, 2) + b"B" + bytes(4), "in a region of side 4"),
    ("pixels in a smaller region", header(2, 1, 4, 2) + b"B" + bytes(16), "in a region of side 2"),
    ("payload of 2^32 bytes", header(65536, 1, 65536, 2) + b"B", "2^32 bytes or more"),
    ("payload of 2^32 bytes, channels", header(32768, 4, 32768, 2) + b"B", "2^32 bytes or more"),
    ("huge blocks per block", header(65535, 1, 1, 65535) + b"I", "needs 4294836225 child records"),
    ("empty under ppb 0", header(4, 1, 0, 2) + b"E", "empty block under pixels per block 0"),
    ("constant top under ppb 2", header(4, 1, 2, 2) + b"C\x00", "constant top block"),
    ("nested too deep", header(2, 1, 1, 2) + b"I" + b"I" * 4, "side 1 does not split"),
]


@pytest.mark.parametrize("data, fault", [(d, f) for _, d, f in MALFORMED], ids=[n for n, _, _ in MALFORMED])
def test_damaged_files_are_refused(tmp_path, capfd, data, fault):
    path = write(tmp_path, data)
    with pytest.raises(RuntimeError) as error:
        tavok.load(path)
    assert str(error.value).startswith(f"Invalid block file {path}: ")
    assert fault in str(error.value)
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
