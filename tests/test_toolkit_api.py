"""The toolkit's surface: paths of any kind, write_image's arrays, tune's notes, and the command's
outputs (folders made, memory:// refused, links found by URL globs, progress on a terminal)."""

import io
import os
import pathlib
import sys

import numpy as np
import pytest

import tavok_tools
from tavok_cli.main import main
from tavok_tools.files.storage import expand

pytest.importorskip("PIL.Image")


def test_file_functions_take_path_objects(tmp_path):
    image = np.arange(60, dtype=np.uint8).reshape(5, 4, 3)
    tavok_tools.write_image(tmp_path / "a.png", image)
    np.testing.assert_array_equal(tavok_tools.read_image(tmp_path / "a.png").pixels, image)
    encoded = tavok_tools.encode(image, 2, 2, 0.0)
    encoded.save(tmp_path / "a.bim")
    tavok_tools.save(encoded.tree, pathlib.PurePath(tmp_path / "b.bim"))
    for name in ("a.bim", "b.bim"):
        assert tavok_tools.to_bytes(tavok_tools.load(tmp_path / name)) == tavok_tools.to_bytes(encoded.tree)
    assert tavok_tools.load_block_file(tmp_path / "a.bim").trailer == encoded.trailer
    assert tavok_tools.read_image_trailer(tmp_path / "b.bim") is None


def test_write_image_takes_one_channel_as_two_dimensions(tmp_path):
    grey = np.arange(12, dtype=np.uint8).reshape(3, 4)
    tavok_tools.write_image(str(tmp_path / "g.png"), grey)
    np.testing.assert_array_equal(tavok_tools.read_image(tmp_path / "g.png").pixels, grey[:, :, None])


@pytest.mark.parametrize(
    "pixels",
    [np.zeros((3, 4), np.uint16), np.zeros((3, 4, 3), np.float32), np.zeros(5, np.uint8), [[1, 2]]],
    ids=["uint16", "float32", "one dimension", "list"],
)
def test_write_image_refuses_other_arrays(tmp_path, pixels):
    with pytest.raises(TypeError, match="uint8 array"):
        tavok_tools.write_image(tmp_path / "x.png", pixels)
    assert not (tmp_path / "x.png").exists()


def test_tune_says_when_the_result_is_one_block_and_how_far_a_cliff_jumps():
    # Noise stays split at every threshold until the whole image becomes one block.
    noise = np.random.default_rng(0).integers(0, 256, (64, 64, 3), dtype=np.uint8)
    sized = tavok_tools.tune(noise, target_size=9000)
    assert sized.encoded.stats["nodes"]["internal"] == 0
    jump = f"the file size jumps from 12670 to {sized.encoded.file_bytes} bytes"
    assert sized.note.startswith("at threshold 0.53") and "single block" in sized.note and jump in sized.note
    assert f"{9000 - sized.encoded.file_bytes} bytes below the target" in sized.note
    rough = tavok_tools.tune(noise, target_psnr=12)
    assert "the PSNR jumps from" in rough.note and "to inf dB" in rough.note


def test_tune_adds_no_note_near_its_target():
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:128, 0:128]
    waves = (np.sin(x / 9.0) + np.cos(y / 13.0)) * 60 + 128 + rng.normal(0, 3, (128, 128))
    tuned = tavok_tools.tune(waves.clip(0, 255).astype(np.uint8)[:, :, None], target_psnr=35)
    assert 35 <= tuned.encoded.psnr < 36
    assert tuned.note is None


def test_single_block_threshold_makes_one_block_and_just_below_does_not():
    image = np.zeros((8, 8, 3), np.uint8)
    image[:, 4:] = 255
    highest = tavok_tools.trees.tuning.single_block_threshold(3)
    assert tavok_tools.encode(image, 4, 2, highest).stats["nodes"]["internal"] == 0
    below = float(np.nextafter(np.float32(highest), np.float32(0)))
    assert tavok_tools.encode(image, 4, 2, below).stats["nodes"]["internal"] == 1


def test_decode_and_map_create_the_output_folder(tmp_path, capsys):
    tavok_tools.write_image(tmp_path / "in.png", np.full((6, 5, 3), 9, np.uint8))
    os.chdir(tmp_path)
    assert main(["encode", "in.png", "made/for/it/in.bim"]) == 0
    assert main(["decode", "made/for/it/in.bim", "out/deeper/back.png"]) == 0
    assert main(["map", "made/for/it/in.bim", "maps/map.png"]) == 0
    assert tavok_tools.read_image(tmp_path / "out" / "deeper" / "back.png").pixels.shape == (6, 5, 3)
    assert tavok_tools.read_image(tmp_path / "maps" / "map.png").pixels.shape == (
        12,
        10,
        3,
    )  # one block of 8 drawn 16 wide


def test_memory_urls_are_refused_as_outputs(tmp_path, capsys):
    tavok_tools.write_image(tmp_path / "in.png", np.zeros((4, 4, 3), np.uint8))
    assert main(["encode", "-o", "memory://out", str(tmp_path / "in.png")]) == 1
    assert "memory file system" in capsys.readouterr().err


def test_url_globs_find_links_to_files_as_plain_globs_do(tmp_path):
    tavok_tools.write_image(tmp_path / "a.png", np.zeros((2, 2, 3), np.uint8))
    (tmp_path / "b.png").symlink_to(tmp_path / "a.png")
    (tmp_path / "dangling.png").symlink_to(tmp_path / "missing.png")
    plain = expand([str(tmp_path / "*.png")])
    url = expand([f"file://{tmp_path}/*.png"])
    assert [os.path.basename(name) for name in plain] == ["a.png", "b.png"]
    assert [os.path.basename(name) for name in url] == ["a.png", "b.png"]


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_long_renderings_show_progress_on_a_terminal(tmp_path, monkeypatch):
    tree = tavok_tools.encode(np.zeros((2, 2, 1), np.uint8), 2, 2, 0.0).tree
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    from tavok_cli.outputs import write_rendering
    from tavok_tools.trees.canvas import Window

    write_rendering(tree, Window(0, 0, 2, 2), str(tmp_path / "small.png"), 1 << 30)
    assert terminal.getvalue() == ""
    tall = tavok_tools.encode(np.zeros((5000, 3, 1), np.uint8), 4, 2, 0.0).tree
    write_rendering(tall, Window(0, 0, 5000, 3), str(tmp_path / "tall.png"), 1 << 30)
    assert "5000/5000" in terminal.getvalue()
