"""The index saved beside a block file is read as files are read: a regular file of bounded size,
and written with no more permission than the block file has."""

import os
import pickle
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from console_script import TAVOK
from memory_limits import run_capped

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
