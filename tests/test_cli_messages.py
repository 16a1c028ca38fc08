"""What the command says about what it did, and how it exits on a wrong command line."""

import csv

import numpy as np
import pytest
from PIL import Image

import tavok
import tavok_tools
from tavok_cli.main import build_parser, main, parse_arguments
from tavok_cli.plans.view import plan_view
from tavok_tools import _native


@pytest.fixture
def folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    pixels = np.random.default_rng(2).integers(0, 256, (12, 20, 3), dtype=np.uint8)
    Image.fromarray(pixels).save(tmp_path / "photo.png")
    (tmp_path / "pictures").mkdir()
    Image.fromarray(pixels).save(tmp_path / "pictures" / "a.png")
    return tmp_path


@pytest.mark.parametrize(
    "argv, message",
    [
        (["encode", "photo.png"], "give IMAGE and OUT, or several images with --output-dir DIR"),
        (["encode", "--lossless", "-t", "0.2", "photo.png", "a.bim"], "leave out -t/--threshold"),
        (
            ["encode", "-o", "out", "pictures/"],
            "pictures/ is a folder, neither an image file nor a Zarr store: encode the images in it "
            "with -o OUTDIR, naming them, such as tavok encode -o OUTDIR pictures/*.png",
        ),
        (
            ["encode", "pictures", "a.bim"],
            "pictures is a folder, neither an image file nor a Zarr store: encode the images in it "
            "with -o OUTDIR, naming them, such as tavok encode -o OUTDIR pictures/*.png",
        ),
        (["encode", "--stream", "pictures", "a.bim"], "pictures is a folder, neither an image file"),
        (["encode", "a.bim", "photo.png"], "give IMAGE first and OUT second"),
    ],
)
def test_a_wrong_command_line_exits_with_two_and_writes_nothing(folder, capsys, argv, message):
    before = sorted(path.name for path in folder.iterdir())
    assert main(argv) == 2
    assert message in capsys.readouterr().err
    assert sorted(path.name for path in folder.iterdir()) == before


def test_the_first_frame_of_an_animation_is_said_to_be_taken(folder, capsys):
    frames = [Image.new("RGB", (6, 4), (40 * index, 0, 0)) for index in range(3)]
    frames[0].save(folder / "moving.gif", save_all=True, append_images=frames[1:])
    assert main(["encode", "moving.gif", "moving.bim"]) == 0
    assert "moving.gif: the first of its 3 frames" in capsys.readouterr().err
    assert tavok_tools.read_image(folder / "moving.gif").conversion.startswith("the first of its 3 frames")


@pytest.mark.parametrize("threshold", ["0.1", "0.15", "0.3", "1e-05"])
def test_info_prints_the_threshold_as_it_was_given(folder, capsys, threshold):
    assert main(["encode", "-t", threshold, "photo.png", "photo.bim"]) == 0
    capsys.readouterr()
    assert main(["info", "photo.bim"]) == 0
    assert f"threshold         {threshold}\n" in capsys.readouterr().out


@pytest.mark.parametrize("command", ["decode", "map"])
def test_a_file_that_does_not_name_its_image_is_said_to_give_its_canvas(folder, capsys, command):
    tavok.bim(np.zeros((5, 7, 3), np.uint8), 2).save("bare.bim")
    assert main([command, "bare.bim", "out.png"]) == 0
    assert "bare.bim does not name its image (it has no image trailer), so the whole canvas of 8x8" in (
        capsys.readouterr().err
    )
    capsys.readouterr()
    assert main([command, "bare.bim", "cropped.png", "--crop", "7x5"]) == 0
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize(
    "argv, output",
    [
        (["view", "pictures/a.png"], "a.bim"),
        (["view", "pictures/a.png", "--output-file", "b.bim"], "b.bim"),
        (["view", "pictures/a.png", "-o", "c.bim"], "c.bim"),
    ],
)
def test_view_saves_into_the_working_directory_unless_told(folder, argv, output):
    assert plan_view(parse_arguments(build_parser(), argv)).output == output


def _without_memory(*args, **kwargs):
    raise MemoryError("std::bad_alloc")


@pytest.mark.parametrize(
    "native, argv, message",
    [
        (
            "build",
            ["encode", "photo.png", "out.bim"],
            "out of memory while encoding photo.png (std::bad_alloc): try --stream or a smaller image",
        ),
        (
            "load_block_file",
            ["convert", "photo.bim", "out.bimz"],
            "out of memory while converting photo.bim (std::bad_alloc): convert holds its whole tree; "
            "free memory for it",
        ),
    ],
)
def test_out_of_memory_in_the_native_code_is_one_line_that_says_what_to_do(
    folder, capsys, monkeypatch, native, argv, message
):
    tavok.bim(np.zeros((4, 4, 3), np.uint8), 2).save("photo.bim")
    monkeypatch.setattr(_native, native, _without_memory)
    assert main(argv) == 1
    assert capsys.readouterr().err == f"tavok {argv[0]}: error: {message}\n"
    assert not (folder / argv[-1]).exists()


@pytest.mark.parametrize("shape", [(0, 10, 3), (10, 0, 3), (10, 10, 0)])
def test_a_zarr_store_without_pixels_is_refused_naming_it_and_its_shape(folder, capsys, shape):
    zarr = pytest.importorskip("zarr")
    zarr.open("store.zarr", mode="w", shape=shape, dtype=np.uint8)
    assert main(["encode", "store.zarr", "out.bim"]) == 1
    assert capsys.readouterr().err == (
        f"tavok encode: error: store.zarr has shape {shape}, which holds no pixels: an image needs at "
        "least one row, one column and one channel\n"
    )
    assert not (folder / "out.bim").exists()


@pytest.mark.parametrize("field, value", [("width", "-5"), ("height", "-3")])
def test_decode_refuses_a_manifest_row_of_a_negative_size(folder, capsys, field, value):
    assert main(["encode", "-o", "out", "photo.png"]) == 0
    manifest = folder / "out" / "manifest.csv"
    with open(manifest, newline="") as file:
        rows = list(csv.DictReader(file))
    rows[0][field] = value
    with open(manifest, "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    capsys.readouterr()
    assert main(["decode", "out/photo.bim", "back.png", "--manifest", "out/manifest.csv"]) == 1
    assert capsys.readouterr().err == (
        f"tavok decode: error: out/manifest.csv, line 2 (photo.png): {field} must be at least 1, not {value}\n"
    )
    assert not (folder / "back.png").exists()


@pytest.mark.parametrize(
    "argv, error",
    [
        (["decode", "photo.jpg", "x.png"], "photo.jpg is a JPEG image, not a block file"),
        (["info", "photo.jpg"], "photo.jpg is a JPEG image, not a block file"),
        (
            ["convert", "photo.jpg", "x.bimz"],
            "cannot read photo.jpg: photo.jpg is a JPEG image, not a block file",
        ),
        (["map", "photo.jpg.bim", "x.png"], "photo.jpg.bim is a JPEG image, not a block file"),
        (["view", "photo.jpg.bim"], "photo.jpg.bim is a JPEG image, not a block file"),
        (["decode", "scan.zarr", "x.png"], "scan.zarr is a Zarr store, not a block file"),
    ],
)
def test_an_image_where_a_block_file_is_expected_is_named_for_what_it_is(folder, capsys, argv, error):
    Image.open("photo.png").save("photo.jpg")
    (folder / "photo.jpg.bim").write_bytes((folder / "photo.jpg").read_bytes())
    (folder / "scan.zarr").mkdir()
    (folder / "scan.zarr" / ".zgroup").write_text('{"zarr_format": 2}')
    assert main(argv) == 1
    assert capsys.readouterr().err == f"tavok {argv[0]}: error: {error}: encode it with tavok encode\n"
