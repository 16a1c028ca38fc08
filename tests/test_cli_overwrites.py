"""No command writes over one of its inputs, under its own name or another (a link, a path
through another folder): the refusal comes before anything is written."""

import os

import numpy as np
import pytest
from console_script import succeed, tavok

import tavok_tools


@pytest.fixture
def folder(tmp_path):
    y, x = np.mgrid[0:60, 0:80]
    photo = np.stack([(x + y) % 256, (3 * x) % 256, (x * y // 9) % 256], axis=2).astype(np.uint8)
    tavok_tools.write_image(str(tmp_path / "photo.png"), photo)
    succeed("encode", "photo.png", "photo.bim", cwd=tmp_path)
    os.symlink("photo.png", tmp_path / "link.png")
    os.link(tmp_path / "photo.bim", tmp_path / "twin.bim")
    os.symlink("photo.bim", tmp_path / "out.dzi")
    return tmp_path


@pytest.mark.parametrize(
    ("arguments", "label", "source"),
    [
        (["encode", "photo.png", "out.bim", "--map", "photo.png"], "--map", "photo.png"),
        (["encode", "photo.png", "out.bim", "--map", "link.png"], "--map", "photo.png"),
        (["map", "photo.bim", "./sub/../photo.bim"], "OUT", "photo.bim"),
        (
            ["tune", "photo.png", "--target-psnr", "30", "--output-file", "link.png"],
            "--output-file",
            "photo.png",
        ),
        (["decode", "photo.bim", "twin.bim"], "OUT", "photo.bim"),
        (["map", "photo.bim", "twin.bim"], "OUT", "photo.bim"),
        (["convert", "photo.bim", "twin.bim"], "OUT", "photo.bim"),
        (["export", "photo.bim", "out.dzi"], "OUT", "photo.bim"),
    ],
    ids=["map", "map through a link", "OUT through a folder", "tune", "decode", "map", "convert", "export"],
)
def test_an_output_that_is_an_input_is_refused_and_nothing_written(folder, arguments, label, source):
    (folder / "sub").mkdir()
    before = {path.name: path.read_bytes() for path in folder.iterdir() if path.is_file()}
    result = tavok(*arguments, cwd=folder)
    assert result.returncode != 0
    assert f"{label} " in result.stderr and f"is the input {source} itself" in result.stderr, result.stderr
    after = {path.name: path.read_bytes() for path in folder.iterdir() if path.is_file()}
    assert after == before


def test_a_batch_whose_block_file_would_be_one_of_its_images_is_refused(folder):
    # An image named like a block file, in the folder its block files go to.
    os.rename(folder / "photo.png", folder / "photo.bim.png")
    (folder / "out").mkdir()
    os.link(folder / "photo.bim.png", folder / "out" / "photo.bim.bim")  # NAME.bim of NAME.png
    before = (folder / "photo.bim.png").read_bytes()
    result = tavok("encode", "-o", "out", "photo.bim.png", cwd=folder)
    assert result.returncode != 0 and "is the input photo.bim.png itself" in result.stderr, result.stderr
    assert (folder / "photo.bim.png").read_bytes() == before


def test_an_index_saved_over_its_block_file_is_refused(folder):
    before = (folder / "photo.bim").read_bytes()
    block_file = tavok_tools.open_block_file(folder / "photo.bim", index_path=str(folder / "twin.bim"))
    with block_file, pytest.raises(ValueError, match="is the block file itself"):
        block_file.save_index()
    assert (folder / "photo.bim").read_bytes() == before
