"""The index saved beside a block file is read as files are read: a regular file of bounded size,
and written with no more permission than the block file has."""

import os
import pickle
import re
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from console_script import TAVOK
from memory_limits import run_capped
from saved_indexes import SavedIndex

import tavok
import tavok_tools

IMAGE = np.random.default_rng(5).integers(0, 256, (90, 70, 3), dtype=np.uint8)
TREE = tavok.bim(IMAGE, 4, 2, 0.1)


@pytest.fixture
def block_file(tmp_path):
    path = tmp_path / "a.bim"
    tavok_tools.save(TREE, path, tavok_tools.ImageTrailer(90, 70, 0.1))
    return path


def _fifo(index):
    os.mkfifo(index)


def _link_to_zeros(index):
    index.symlink_to("/dev/zero")


@pytest.mark.parametrize("make", [_fifo, _link_to_zeros], ids=["fifo", "link to /dev/zero"])
def test_an_index_that_is_no_regular_file_is_not_read(block_file, make):
    make(block_file.with_name("a.bim.idx"))
    code = textwrap.dedent(f"""
        import tavok_tools
        opened = tavok_tools.open_block_file({str(block_file)!r})
        print(opened.index_was_saved, opened.window(0, 0, 8, 8).sum())
    """)
    result = run_capped([sys.executable, "-c", code], 1024)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"False {tavok_tools.render_window(TREE, 0, 0, 8, 8).sum()}\n"
    info = subprocess.run([TAVOK, "info", str(block_file)], capture_output=True, text=True, timeout=60)
    assert info.returncode == 0, info.stderr


def test_an_index_larger_than_any_index_of_the_file_is_not_read(block_file):
    tavok_tools.open_block_file(block_file, save_index=True)
    index = block_file.with_name("a.bim.idx")
    with open(index, "ab") as file:
        file.write(bytes(1 << 20))
    assert not tavok_tools.open_block_file(block_file).index_was_saved


@pytest.mark.parametrize("earlier_index", [None, 0o644], ids=["new index", "index replaced"])
@pytest.mark.parametrize("file_mode", [0o600, 0o640])
def test_an_index_gets_no_more_permission_than_its_block_file(block_file, earlier_index, file_mode):
    index = block_file.with_name("a.bim.idx")
    if earlier_index is not None:
        index.write_bytes(b"stale")
        index.chmod(earlier_index)
    block_file.chmod(file_mode)
    umask = os.umask(0o022)
    try:
        tavok_tools.open_block_file(block_file, save_index=True)
    finally:
        os.umask(umask)
    assert stat.S_IMODE(index.stat().st_mode) == file_mode & 0o644
    assert tavok_tools.open_block_file(block_file).index_was_saved


def _replace_with_another_file(path):
    other = path.with_name("other.bim")
    tavok_tools.save(tavok.bim(IMAGE[::-1].copy(), 4, 2, 0.1), other)
    os.replace(other, path)


def _rewrite_in_place(path):
    data = bytearray(path.read_bytes())
    data[-30] ^= 1
    with open(path, "r+b") as file:
        file.write(data)
    stamp = path.stat()
    os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns + 1))


@pytest.mark.parametrize(
    "change", [_replace_with_another_file, _rewrite_in_place], ids=["replaced", "rewritten"]
)
def test_a_file_that_changed_after_opening_is_refused_where_it_travels(block_file, change):
    shipped = pickle.dumps(tavok_tools.open_block_file(block_file))
    change(block_file)
    with pytest.raises(RuntimeError, match=f"^{block_file} has changed since it was opened"):
        pickle.loads(shipped)


def test_an_unchanged_file_travels(block_file):
    opened = pickle.loads(pickle.dumps(tavok_tools.open_block_file(block_file)))
    assert np.array_equal(opened.window(0, 0, 16, 16), tavok_tools.render_window(TREE, 0, 0, 16, 16))


# A canvas of 64 whose upper quadrants are noise and lower ones constant: an index of 100 bytes
# holds the root and its four children, two internal blocks whose records lie side by side and
# two constant blocks.
QUADRANTS = np.random.default_rng(8).integers(0, 256, (64, 64, 3), dtype=np.uint8)
QUADRANTS[32:, :32] = (10, 200, 30)
QUADRANTS[32:, 32:] = (250, 0, 120)
QUADRANT_BUDGET = 100
CHECKED_WINDOWS = [(0, 0, 64, 64), (0, 0, 32, 32), (0, 32, 32, 32), (40, 8, 4, 4), (33, 40, 20, 20)]


@pytest.fixture
def indexed_quadrants(tmp_path):
    path = tmp_path / "q.bim"
    tavok.bim(QUADRANTS, 4, 2, 0.1).save(str(path))
    tavok_tools.open_block_file(path, save_index=True, max_index_bytes=QUADRANT_BUDGET)
    index = path.with_name("q.bim.idx")
    saved = SavedIndex(index.read_bytes())
    assert [saved.tag(1, node) for node in range(4)] == ["I", "I", "C", "C"]
    return path, index, saved


def _recolour_a_constant_block(saved):
    saved.set_sum(1, 2, 0, saved.sum(1, 2, 0) ^ 0x40)


def _move_the_boundary_of_two_subtrees(saved):
    saved.set_begin(1, 1, saved.begin(1, 1) + 1)


def _change_a_sum(saved):
    saved.set_sum(1, 0, 1, saved.sum(1, 0, 1) + 64 * 32 * 32)


def _overview_means(canvas, step):
    side = canvas.shape[0] // step
    sums = canvas.reshape(side, step, side, step, 3).sum(axis=(1, 3), dtype=np.int64)
    count = step * step
    return ((2 * sums + count) // (2 * count)).astype(np.uint8)


FORGERIES = [
    (_recolour_a_constant_block, True),
    (_move_the_boundary_of_two_subtrees, True),
    (_change_a_sum, False),
]


@pytest.mark.parametrize(("forge", "found_by_windows"), FORGERIES, ids=["colour", "offset", "sum"])
def test_a_forged_index_gives_the_files_pixels_or_names_itself(indexed_quadrants, forge, found_by_windows):
    path, index, saved = indexed_quadrants
    forge(saved)
    index.write_bytes(saved.to_bytes())
    tree = tavok.load(str(path))
    canvas = tree.to_numpy()
    opened = tavok_tools.open_block_file(path, max_index_bytes=QUADRANT_BUDGET)
    assert opened.index_was_saved
    refusal = f"^{re.escape(str(index))} does not describe {re.escape(str(path))}: "
    found = []
    for top, left, rows, columns in CHECKED_WINDOWS:
        try:
            drawn = opened.window(top, left, rows, columns)
            leaves = opened.leaves(top, left, rows, columns)
        except RuntimeError as error:
            assert re.match(refusal, str(error)), error
            found.append((top, left, rows, columns))
        else:
            assert np.array_equal(drawn, canvas[top : top + rows, left : left + columns])
            expected = tavok_tools.leaves(tree, top, left, rows, columns)
            assert all(np.array_equal(leaves[key], expected[key]) for key in expected)
    assert bool(found) == found_by_windows
    # An overview that reads the constant blocks: their colour is the file's or refused.
    try:
        overview = opened.overview(16)
    except RuntimeError as error:
        assert re.match(refusal, str(error)), error
    else:
        assert np.array_equal(overview, _overview_means(canvas, 16))


def test_a_saved_index_is_not_trusted_when_told_so(indexed_quadrants):
    path, index, saved = indexed_quadrants
    _change_a_sum(saved)
    index.write_bytes(saved.to_bytes())
    canvas = tavok.load(str(path)).to_numpy()
    trusting = tavok_tools.open_block_file(path, max_index_bytes=QUADRANT_BUDGET)
    assert not np.array_equal(trusting.overview(32), _overview_means(canvas, 32))
    opened = tavok_tools.open_block_file(path, max_index_bytes=QUADRANT_BUDGET, trust_saved_index=False)
    assert not opened.index_was_saved
    assert np.array_equal(opened.overview(32), _overview_means(canvas, 32))
    travelled = pickle.loads(pickle.dumps(opened))
    assert not travelled.index_was_saved
    assert np.array_equal(travelled.overview(32), _overview_means(canvas, 32))


def test_a_constant_block_rewritten_after_opening_is_not_drawn_from_the_index(indexed_quadrants):
    path, _, saved = indexed_quadrants
    opened = tavok_tools.open_block_file(path, max_index_bytes=QUADRANT_BUDGET, trust_saved_index=False)
    colour_at = saved.begin(1, 2) + 1
    with open(path, "r+b") as file:
        file.seek(colour_at)
        file.write(bytes([QUADRANTS[32, 0, 0] ^ 0x40]))
    with pytest.raises(
        RuntimeError, match=f"^Invalid block file {re.escape(str(path))}: the constant block at"
    ):
        opened.window(40, 8, 4, 4)
