"""tavok convert: one kind of block file into the other, and back byte for byte."""

import pytest
from console_script import TAVOK, succeed, tavok

import tavok_tools

SAMPLE_SETTINGS = ("-t", "0.05")


@pytest.fixture
def plain_file(tmp_path):
    tavok_tools.write_image(str(tmp_path / "photo.png"), _photo())
    succeed("encode", "photo.png", "photo.bim", *SAMPLE_SETTINGS, cwd=tmp_path)
    return tmp_path / "photo.bim"


def _photo():
    import numpy as np

    y, x = np.mgrid[0:120, 0:150]
    return np.stack([(x + y) % 256, (2 * x) % 256, (x * y // 40) % 256], axis=2).astype(np.uint8)


@pytest.mark.parametrize(
    ("arguments", "compressed"),
    [
        (["photo.bim", "out.bimz"], True),
        (["photo.bim", "out"], True),  # the other kind of IN
        (["photo.bim", "out.data", "--compress"], True),
        (["photo.bim", "out.bim"], False),
        (["photo.bim", "out.bimz", "--plain"], False),
    ],
)
def test_convert_writes_the_kind_asked_for_of_the_same_tree(plain_file, arguments, compressed):
    assert TAVOK is not None
    folder = plain_file.parent
    succeed("convert", *arguments, cwd=folder)
    output = folder / arguments[1]
    data = output.read_bytes()
    assert tavok_tools.is_compressed(data) == compressed
    block_file = tavok_tools.block_file_from_bytes(data)
    assert tavok_tools.to_bytes(block_file.tree, block_file.trailer) == plain_file.read_bytes()


def test_a_compressed_file_converts_back_to_the_plain_one_byte_for_byte(plain_file):
    folder = plain_file.parent
    succeed("convert", "photo.bim", "photo.bimz", cwd=folder)
    result = succeed("convert", "photo.bimz", "again", cwd=folder)
    assert (folder / "again").read_bytes() == plain_file.read_bytes()
    assert result.stdout.startswith("photo.bimz -> again: plain, ")


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        (["photo.bim", "photo.bim"], "is the input photo.bim itself"),
        (["photo.bim", "x.bim", "--compress", "--plain"], "not both"),
        (["missing.bim", "x.bimz"], "missing.bim"),
    ],
)
def test_convert_refuses_what_it_cannot_do_and_writes_nothing(plain_file, arguments, message):
    folder = plain_file.parent
    before = sorted(path.name for path in folder.iterdir())
    source = plain_file.read_bytes()
    result = tavok("convert", *arguments, cwd=folder)
    assert result.returncode != 0 and message in result.stderr
    assert sorted(path.name for path in folder.iterdir()) == before
    assert plain_file.read_bytes() == source
