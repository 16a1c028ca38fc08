"""The command on block files whose trees would not fit in its memory: info, windows, maps and
overviews read the file where they need it instead of loading the tree."""

import sys

import numpy as np
import pytest
from block_files import header
from memory_limits import UNDER_ASAN, run_capped
from test_cli import read_png, succeed, tavok_limited

import tavok
import tavok_tools

SIDE = 4096
MEGABYTES = 512


def striped_tree_file(side):
    """A complete quadtree of one-pixel pixel blocks, one grey channel: 22 million records in
    39 MB, whose loaded tree takes a gigabyte. Pixel (row, column) is (row // 64 + column) % 256."""

    def body(region, row, column):
        if region == 1:
            return b"B" + bytes([(row // 64 + column) % 256])
        if region <= 64:
            # Below 64 rows every row of the square is alike but for its columns.
            return b"I" + b"".join(
                body(region // 2, row, column + j * (region // 2)) for _ in range(2) for j in range(2)
            )
        half = region // 2
        return b"I" + b"".join(
            body(half, row + i * half, column + j * half) for i in range(2) for j in range(2)
        )

    return header(side, 1, 1, 2) + body(side, 0, 0)


def striped_canvas(top, left, rows, columns):
    y, x = np.mgrid[top : top + rows, left : left + columns]
    return ((y // 64 + x) % 256).astype(np.uint8)[:, :, None]


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("large")
    (folder / "large.bim").write_bytes(striped_tree_file(SIDE))
    return folder


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer caps single allocations, not the total a load takes")
def test_loading_the_large_file_does_not_fit_the_memory_the_commands_get(large_file):
    code = "import tavok; tavok.load('large.bim')"
    result = run_capped([sys.executable, "-c", code], MEGABYTES, large_file)
    assert result.returncode != 0 and "MemoryError" in result.stderr


def test_info_of_a_file_too_large_to_load(large_file):
    result = tavok_limited("info", "large.bim", "--json", cwd=large_file, megabytes=MEGABYTES)
    assert result.returncode == 0, result.stderr
    assert '"pixel": 16777216' in result.stdout and '"internal": 5592405' in result.stdout


# The map at scale 1: one picture pixel for each pixel of the window.
@pytest.mark.parametrize(
    "command, options", [("decode", []), ("map", ["--scale", "1"])], ids=["decode", "map"]
)
def test_a_window_of_a_file_too_large_to_load(large_file, command, options):
    result = tavok_limited(
        command,
        "large.bim",
        "out.png",
        "--window",
        "300x200+1000+2500",
        *options,
        cwd=large_file,
        megabytes=MEGABYTES,
    )
    assert result.returncode == 0, result.stderr
    drawn = read_png(large_file / "out.png")
    expected = striped_canvas(2500, 1000, 200, 300)
    if command == "decode":
        np.testing.assert_array_equal(drawn, expected)
    else:
        # Every pixel is a leaf of its own: the map outlines each in orange.
        assert (drawn == (255, 80, 0)).all()


def test_an_overview_of_a_file_too_large_to_load(large_file):
    result = tavok_limited(
        "decode", "large.bim", "small.png", "--step", "16", cwd=large_file, megabytes=MEGABYTES
    )
    assert result.returncode == 0, result.stderr
    canvas = striped_canvas(0, 0, SIDE, SIDE).astype(np.uint64).reshape(256, 16, 256, 16)
    means = (2 * canvas.sum(axis=(1, 3)) + 256) // 512
    np.testing.assert_array_equal(read_png(large_file / "small.png")[:, :, 0], means.astype(np.uint8))


def test_overviews_of_windows_cover_them(tmp_path):
    image = np.random.default_rng(5).integers(0, 256, (50, 70, 3), dtype=np.uint8)
    tree = tavok.bim(image, 2, 3, 0.0)  # canvas 162
    tree.save(str(tmp_path / "tree.bim"))
    canvas = tree.to_numpy()
    # Cells of 4: the window's rows 3 to 20 and columns 10 to 40 lie in cells 0..4 and 2..9.
    succeed("decode", "tree.bim", "part.png", "--window", "31x18+10+3", "--step", "4", cwd=tmp_path)
    whole = tavok_tools.open_block_file(str(tmp_path / "tree.bim")).overview(4)
    np.testing.assert_array_equal(read_png(tmp_path / "part.png"), whole[0:6, 2:11])
    top = canvas[:4, :4].astype(np.int64).sum(axis=(0, 1))
    assert whole[0, 0].tolist() == ((2 * top + 16) // 32).tolist()
