"""One rule for every output of the toolkit and the command: a new or regular file is written
whole or not at all, through symbolic links to their target; anything else is refused and kept."""

import os
import stat

import numpy as np
import pytest
from console_script import succeed, tavok

import tavok_tools
from tavok_tools.files.atomic import atomic_output, temporary_name, temporary_of
from tavok_tools.files.errors import ImageFileError
from tavok_tools.files.local_files import LocalFiles
from tavok_tools.files.storage import write_atomically

PIXELS = np.arange(10 * 12 * 3, dtype=np.uint8).reshape(10, 12, 3)
TREE = tavok_tools.encode(PIXELS).tree


def _save(path):
    tavok_tools.save(TREE, path)


def _write_image(path):
    tavok_tools.write_image(path, PIXELS)


def _encode_large(path):
    tavok_tools.encode_large(PIXELS, path, 4, 2, 0.1, piece_side=8)


def _write_atomically(path):
    write_atomically(LocalFiles(), path, b"new")


WRITERS = {
    "save": _save,
    "write_image": _write_image,
    "encode_large": _encode_large,
    "bytes": _write_atomically,
}


def _fifo(tmp_path):
    path = tmp_path / "out.png"
    os.mkfifo(path)
    return path


def _link_to_device(tmp_path):
    path = tmp_path / "out.png"
    path.symlink_to("/dev/null")
    return path


def _folder(tmp_path):
    path = tmp_path / "out.png"
    path.mkdir()
    return path


@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
@pytest.mark.parametrize(
    "make", [_fifo, _link_to_device, _folder], ids=["fifo", "link to a device", "folder"]
)
def test_an_output_that_is_not_a_regular_file_is_refused_and_kept(tmp_path, writer, make):
    path = make(tmp_path)
    kind = os.lstat(path).st_mode
    with pytest.raises((ValueError, ImageFileError), match=f"^{path} is not a regular file: "):
        writer(str(path))
    assert os.lstat(path).st_mode == kind
    assert os.listdir(tmp_path) == ["out.png"]


@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
def test_an_output_through_a_symbolic_link_replaces_its_target_and_keeps_the_link(tmp_path, writer):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "target.png"
    target.write_bytes(b"old")
    target.chmod(0o640)
    link = tmp_path / "out.png"
    link.symlink_to(target)
    writer(str(link))
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_bytes() != b"old"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path / "real")) == ["target.png"]


def test_an_output_through_a_dangling_link_creates_its_target(tmp_path):
    link = tmp_path / "out.png"
    link.symlink_to("made.png")
    _write_image(str(link))
    assert link.is_symlink()
    np.testing.assert_array_equal(tavok_tools.read_image(tmp_path / "made.png").pixels, PIXELS)


@pytest.mark.parametrize(
    "arguments",
    [["encode", "in.png", "out"], ["encode", "--stream", "in.png", "out"], ["decode", "in.bim", "out"]],
    ids=["encode", "encode --stream", "decode"],
)
def test_the_command_refuses_a_fifo_as_its_output_in_one_line(tmp_path, arguments):
    tavok_tools.write_image(tmp_path / "in.png", PIXELS)
    tavok_tools.save(TREE, tmp_path / "in.bim")
    output = "out.png" if arguments[0] == "decode" else "out.bim"
    os.mkfifo(tmp_path / output)
    result = tavok(*arguments[:-1], output, cwd=tmp_path)
    assert result.returncode != 0
    assert f"{output} is not a regular file" in result.stderr
    assert "Traceback" not in result.stderr
    assert stat.S_ISFIFO(os.lstat(tmp_path / output).st_mode)


@pytest.mark.parametrize("name_bytes", [216, 217, 255])
def test_the_command_writes_names_up_to_the_systems_limit(tmp_path, name_bytes):
    tavok_tools.write_image(tmp_path / "in.png", PIXELS)
    name = "é" * ((name_bytes - 4) // 2) + "a" * ((name_bytes - 4) % 2) + ".bim"
    assert len(os.fsencode(name)) == name_bytes
    succeed("encode", "in.png", name, cwd=tmp_path)
    assert sorted(os.listdir(tmp_path)) == sorted(["in.png", name])


@pytest.mark.parametrize(
    "name, kept",
    [("a.bim", "a.bim"), ("x" * 300, "x" * 64), ("é" * 40, "é" * 32), ("a" + "é" * 40, "a" + "é" * 31)],
    ids=["short", "long", "two-byte characters", "cut between characters"],
)
def test_a_temporary_name_keeps_the_first_64_bytes_of_the_name(name, kept):
    temporary = temporary_name(name)
    assert temporary.startswith(f".{kept}.") and temporary.endswith(".tmp")
    assert len(os.fsencode(temporary)) <= len(os.fsencode(kept)) + 14
    assert temporary_of(temporary) == kept


def test_a_temporary_file_of_an_earlier_version_is_still_recognised():
    assert temporary_of(".a.bim." + "0" * 32 + ".part") == "a.bim"


def test_no_file_gets_more_permission_than_asked(tmp_path):
    old = tmp_path / "old.idx"
    old.write_bytes(b"old")
    old.chmod(0o644)
    for path in [tmp_path / "new.idx", old]:
        with atomic_output(str(path), most_mode=0o600) as temporary, open(temporary, "wb") as file:
            file.write(b"new")
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
