"""Files written many at a time by the companion module, as the Deep Zoom export writes its tiles."""

import errno

import pytest

from tavok_tools import _native


def test_each_file_holds_its_contents_and_replaces_the_old(tmp_path):
    (tmp_path / "b").write_bytes(b"an older and longer file")
    contents = [b"first", bytearray(b"second"), memoryview(b"")]
    paths = [str(tmp_path / name) for name in ("a", "b", "c")]
    _native.write_files(paths, contents)
    assert [(tmp_path / name).read_bytes() for name in ("a", "b", "c")] == [b"first", b"second", b""]


def test_a_failure_names_its_file_after_writing_those_before(tmp_path):
    missing = str(tmp_path / "no folder" / "b")
    with pytest.raises(OSError) as raised:
        _native.write_files([str(tmp_path / "a"), missing, str(tmp_path / "c")], [b"1", b"2", b"3"])
    assert raised.value.errno == errno.ENOENT and raised.value.filename == missing
    assert (tmp_path / "a").read_bytes() == b"1" and not (tmp_path / "c").exists()


def test_paths_and_contents_pair_up(tmp_path):
    with pytest.raises(ValueError, match="2 paths for 1 contents"):
        _native.write_files([str(tmp_path / "a"), str(tmp_path / "b")], [b"1"])
