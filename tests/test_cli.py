"""The tavok command, run end to end through the installed console script on generated images."""

import csv
import json
import math
import os
import re
import shutil
import stat
import struct
import zlib
from pathlib import Path

import numpy as np
import pytest
from console_script import TAVOK, succeed, tavok
from memory_limits import UNDER_ASAN, run_capped

import tavok_tools.batch.one_image
from tavok_cli.main import main
from tavok_tools.batch.manifest import format_manifest

Image = pytest.importorskip("PIL.Image")


def photo_like(rows, columns, channels, seed=0):
    """Smooth shading with noise, plus a flat patch: the tree gets both pixel and constant blocks."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns]
    shading = 120 + 90 * np.sin(x / 6.0) * np.cos(y / 4.0)
    planes = [shading + 25 * k + rng.normal(0, 8, (rows, columns)) for k in range(channels)]
    image = np.clip(np.stack(planes, axis=2), 0, 255).astype(np.uint8)
    image[: rows // 2, : columns // 2] = rng.integers(0, 256, channels, dtype=np.uint8)
    return image


def save_png(image, path):
    Image.fromarray(image[:, :, 0] if image.shape[2] == 1 else image).save(path)


def read_png(path):
    with Image.open(path) as opened:
        array = np.asarray(opened)
    return array[:, :, np.newaxis] if array.ndim == 2 else array


def canvas_side(rows, columns, pixels_per_block, blocks_per_block):
    side = pixels_per_block
    while side < max(rows, columns):
        side *= blocks_per_block
    return side


def psnr(a, b):
    mean_square = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mean_square == 0 else 10 * math.log10(255**2 / mean_square)


# Margins of odd width, and every channel count that an image file keeps.
IMAGES = [
    pytest.param(photo_like(37, 45, 1), id="grey"),
    pytest.param(photo_like(37, 45, 2), id="grey-alpha"),
    pytest.param(photo_like(45, 37, 3), id="rgb"),
    pytest.param(photo_like(30, 51, 4), id="rgba"),
]


@pytest.mark.parametrize("image", IMAGES)
@pytest.mark.parametrize("pixels_per_block, blocks_per_block", [(2, 2), (2, 3), (4, 2)])
def test_round_trip_with_crop_gives_back_the_image_at_threshold_zero(
    tmp_path, image, pixels_per_block, blocks_per_block
):
    save_png(image, tmp_path / "in.png")
    succeed(
        "encode", "in.png", "in.bim", "-t", 0, "-p", pixels_per_block, "-b", blocks_per_block, cwd=tmp_path
    )
    rows, columns = image.shape[:2]
    succeed("decode", "in.bim", "out.png", "--crop", f"{columns}x{rows}", cwd=tmp_path)
    np.testing.assert_array_equal(read_png(tmp_path / "out.png"), image)


@pytest.mark.parametrize("image", IMAGES)
def test_decode_canvas_writes_the_canvas_with_the_image_centred_on_black(tmp_path, image):
    save_png(image, tmp_path / "in.png")
    succeed("encode", "in.png", "in.bim", "-t", 0, "-p", 2, "-b", 3, cwd=tmp_path)
    succeed("decode", "in.bim", "canvas.png", "--canvas", cwd=tmp_path)
    canvas = read_png(tmp_path / "canvas.png")
    rows, columns, channels = image.shape
    side = canvas_side(rows, columns, 2, 3)
    assert canvas.shape == (side, side, channels)
    top, left = (side - rows) // 2, (side - columns) // 2
    np.testing.assert_array_equal(canvas[top : top + rows, left : left + columns], image)
    margin = np.ones((side, side), dtype=bool)
    margin[top : top + rows, left : left + columns] = False
    assert not canvas[margin].any()


@pytest.mark.parametrize("image", IMAGES)
def test_encode_reports_sizes_and_the_psnr_of_the_rendering(tmp_path, image):
    save_png(image, tmp_path / "in.png")
    line = succeed("encode", "in.png", "in.bim", "-t", 0.3, "-p", 2, cwd=tmp_path).stdout
    rows, columns, channels = image.shape
    assert f"image {columns}x{rows}x{channels} = {image.nbytes} B" in line
    assert f"file {os.path.getsize(tmp_path / 'in.bim')} B" in line
    succeed("decode", "in.bim", "out.png", "--crop", f"{columns}x{rows}", cwd=tmp_path)
    measured = psnr(read_png(tmp_path / "out.png"), image)
    assert math.isfinite(measured)
    assert float(re.search(r"PSNR ([0-9.]+) dB", line).group(1)) == pytest.approx(measured, abs=0.006)


def worked_example():
    """Side 4, one channel, 2 pixels per block: a root over pixel, constant, pixel, pixel blocks."""
    header = np.array([4, 1, 2, 2], dtype="<u4").tobytes()
    return header + b"I" + b"B\x0a\x14\x1e\x28" + b"C\xff" + b"B\x00\x40\x80\xc0" + b"B\x01\x02\x03\x04"


def test_info_reports_the_structure_of_a_block_file(tmp_path):
    (tmp_path / "example.bim").write_bytes(worked_example())
    facts = json.loads(succeed("info", "example.bim", "--json", cwd=tmp_path).stdout)
    assert (facts["resolution"], facts["channels"], facts["pixels_per_block"], facts["blocks_per_block"]) == (
        4,
        1,
        2,
        2,
    )
    assert facts["nodes"] == {"internal": 1, "constant": 1, "pixel": 3, "empty": 0}
    assert facts["bytes"] == {
        "header": 16,
        "internal": 1,
        "constant": 2,
        "pixel": 15,
        "empty": 0,
        "trailer": 0,
    }
    assert facts["depth"] == 1
    assert facts["file_bytes"] == 34
    assert facts["image"] is None
    assert facts["ratio"] == pytest.approx(16 / 34)
    text = succeed("info", "example.bim", cwd=tmp_path).stdout
    assert "1 internal, 1 constant, 3 pixel, 0 empty" in text


@pytest.mark.parametrize("image", IMAGES)
def test_info_accounts_for_every_byte_of_an_encoded_file(tmp_path, image):
    save_png(image, tmp_path / "in.png")
    succeed("encode", "in.png", "in.bim", "-t", 0.2, "-p", 2, "-b", 3, cwd=tmp_path)
    facts = json.loads(succeed("info", "in.bim", "--json", cwd=tmp_path).stdout)
    channels = image.shape[2]
    nodes, sizes = facts["nodes"], facts["bytes"]
    assert nodes["constant"] > 0 and nodes["pixel"] > 0
    assert sizes["constant"] == nodes["constant"] * (1 + channels)
    assert sizes["pixel"] == nodes["pixel"] * (1 + channels * 2 * 2)
    assert sum(sizes.values()) == os.path.getsize(tmp_path / "in.bim")
    # A tree of blocks-per-block 3 has 8 children per internal node plus the first.
    assert nodes["constant"] + nodes["pixel"] == 1 + 8 * nodes["internal"]


@pytest.mark.parametrize("image", IMAGES)
def test_map_is_the_rendering_with_two_colours_of_outlines(tmp_path, image):
    save_png(image, tmp_path / "in.png")
    succeed("encode", "in.png", "in.bim", "-t", 0.2, "-p", 2, cwd=tmp_path)
    succeed("decode", "in.bim", "render.png", "--canvas", cwd=tmp_path)
    succeed("map", "in.bim", "map.png", "--scale", 3, "--canvas", cwd=tmp_path)
    render = read_png(tmp_path / "render.png")
    block_map = read_png(tmp_path / "map.png")
    side = render.shape[0]
    assert block_map.shape == (3 * side, 3 * side, 3)
    # Grey is repeated into three channels and alpha dropped.
    rgb = np.repeat(render[:, :, :1], 3, axis=2) if render.shape[2] < 3 else render[:, :, :3]
    # Outlines lie on the first and last row and column of each leaf, which at scale 3 never
    # touch the middle pixel of an enlarged canvas pixel.
    np.testing.assert_array_equal(block_map[1::3, 1::3], rgb)
    enlarged = np.repeat(np.repeat(rgb, 3, axis=0), 3, axis=1)
    changed = (block_map != enlarged).any(axis=2)
    assert changed.mean() > 0.2
    assert len(np.unique(block_map[changed], axis=0)) == 2


def test_map_of_an_image_matches_the_map_of_its_block_file(tmp_path):
    image = photo_like(40, 28, 3, seed=5)
    save_png(image, tmp_path / "in.png")
    options = ["-t", 0.25, "-p", 2, "-b", 2]
    succeed("encode", "in.png", "in.bim", *options, cwd=tmp_path)
    succeed("map", "in.bim", "from-file.png", cwd=tmp_path)
    succeed("map", "in.png", "from-image.png", *options, cwd=tmp_path)
    np.testing.assert_array_equal(read_png(tmp_path / "from-file.png"), read_png(tmp_path / "from-image.png"))


@pytest.mark.parametrize(
    "line, scale",
    [
        (["map", "in.png", "map.png"], None),
        (["map", "in.png", "map.png", "--scale", "1"], 1),
        (["map", "in.png", "map.png", "--scale", "2"], 2),
        (["encode", "in.png", "in.bim", "--map", "map.png"], None),
    ],
    ids=["map", "map-scale-1", "map-scale-2", "encode-map"],
)
def test_the_commands_draw_the_toolkits_block_map(tmp_path, line, scale):
    image = photo_like(40, 28, 3, seed=6)
    save_png(image, tmp_path / "in.png")
    succeed(*line, cwd=tmp_path)
    expected = tavok_tools.block_map(tavok_tools.encode(image, 4, 2, 0.1), scale=scale)
    np.testing.assert_array_equal(read_png(tmp_path / "map.png"), expected)


def tuned_threshold(stdout):
    """The threshold that tune printed, as text."""
    return re.match(r"threshold ([0-9.e-]+):", stdout).group(1)


def test_tune_finds_the_smallest_threshold_that_fits_the_size(tmp_path):
    image = photo_like(60, 70, 3, seed=2)
    save_png(image, tmp_path / "in.png")
    succeed("encode", "in.png", "exact.bim", "-t", 0, cwd=tmp_path)
    target = int(os.path.getsize(tmp_path / "exact.bim") * 0.6)
    result = succeed("tune", "in.png", "--target-size", target, "-o", "tuned.bim", cwd=tmp_path)
    assert os.path.getsize(tmp_path / "tuned.bim") <= target
    threshold = tuned_threshold(result.stdout)
    # The printed threshold reproduces the file, and a slightly smaller one no longer fits.
    succeed("encode", "in.png", "again.bim", "-t", threshold, cwd=tmp_path)
    assert (tmp_path / "again.bim").read_bytes() == (tmp_path / "tuned.bim").read_bytes()
    succeed("encode", "in.png", "below.bim", "-t", float(threshold) - 3e-4, cwd=tmp_path)
    assert os.path.getsize(tmp_path / "below.bim") > target


@pytest.mark.parametrize("image", IMAGES)
def test_tune_meets_a_psnr_target_with_a_smaller_file(tmp_path, image):
    save_png(image, tmp_path / "in.png")
    result = succeed("tune", "in.png", "--target-psnr", 36, "-p", 2, "-o", "tuned.bim", cwd=tmp_path)
    assert float(tuned_threshold(result.stdout)) > 0
    rows, columns = image.shape[:2]
    succeed("decode", "tuned.bim", "out.png", "--crop", f"{columns}x{rows}", cwd=tmp_path)
    assert psnr(read_png(tmp_path / "out.png"), image) >= 36
    succeed("encode", "in.png", "exact.bim", "-t", 0, "-p", 2, cwd=tmp_path)
    assert os.path.getsize(tmp_path / "tuned.bim") < os.path.getsize(tmp_path / "exact.bim")


def test_encode_many_images_into_a_directory_with_workers_and_a_manifest(tmp_path):
    images = {f"img{index}.png": photo_like(20 + index, 30, 1 + index % 4, seed=index) for index in range(4)}
    for name, image in images.items():
        save_png(image, tmp_path / name)
    (tmp_path / "broken.png").write_bytes(b"not an image")
    result = tavok("encode", *images, "broken.png", "-o", "out/", "-j", 2, "-t", 0, cwd=tmp_path)
    assert result.returncode == 1
    assert "broken.png" in result.stderr and "Traceback" not in result.stderr
    assert sorted(os.listdir(tmp_path / "out")) == [f"img{index}.bim" for index in range(4)] + [
        "manifest.csv"
    ]
    for name in images:
        single = f"single-{name}.bim"
        succeed("encode", name, single, "-t", 0, cwd=tmp_path)
        assert (tmp_path / "out" / name.replace(".png", ".bim")).read_bytes() == (
            tmp_path / single
        ).read_bytes()
    assert len(result.stdout.splitlines()) == 4
    with open(tmp_path / "out" / "manifest.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    assert list(rows[0]) == MANIFEST_HEADER.split(",")
    assert [row["source"] for row in rows] == [*images, "broken.png"]
    for row, (name, image) in zip(rows, images.items()):
        assert (int(row["height"]), int(row["width"]), int(row["channels"])) == image.shape
        assert row["output"] == os.path.join("out", name.replace(".png", ".bim"))
        assert int(row["file_bytes"]) == os.path.getsize(tmp_path / row["output"])
        assert (row["pixels_per_block"], row["blocks_per_block"], row["color_threshold"]) == ("4", "2", "0.0")
        assert float(row["psnr"]) == math.inf and row["error"] == ""
        # The manifest gives every image back at its own size.
        succeed("decode", row["output"], f"back-{name}", "--manifest", "out/manifest.csv", cwd=tmp_path)
        np.testing.assert_array_equal(read_png(tmp_path / f"back-{name}"), image)
    assert "not an image file" in rows[-1]["error"] and rows[-1]["file_bytes"] == ""


def _save_photos(folder, count):
    names = [f"photo{index}.png" for index in range(count)]
    for index, name in enumerate(names):
        save_png(photo_like(24 + 5 * index, 31, 1 + index % 4, seed=10 + index), folder / name)
    return names


def test_a_rerun_of_a_threaded_batch_keeps_complete_outputs_and_writes_the_rest(tmp_path):
    names = _save_photos(tmp_path, 4)
    outputs = [tmp_path / "out" / name.replace(".png", ".bim") for name in names]
    succeed("encode", "-j", 2, "-o", "out", *names, cwd=tmp_path)
    for name, output in zip(names, outputs):
        succeed("encode", name, f"single-{name}.bim", cwd=tmp_path)
        assert output.read_bytes() == (tmp_path / f"single-{name}.bim").read_bytes()
    references = [output.read_bytes() for output in outputs]
    outputs[1].unlink()
    outputs[2].write_bytes(references[2][: len(references[2]) // 2])  # as a killed write would not leave it
    untouched = [(output.stat().st_ino, output.stat().st_mtime_ns) for output in (outputs[0], outputs[3])]

    rerun = succeed("encode", "-j", 2, "-o", "out", *names, cwd=tmp_path)
    lines = {line.split(" -> ")[0]: line for line in rerun.stdout.splitlines()}
    assert sorted(lines) == sorted(names)
    assert [lines[name].endswith("kept from an earlier run") for name in names] == [True, False, False, True]
    assert [
        (output.stat().st_ino, output.stat().st_mtime_ns) for output in (outputs[0], outputs[3])
    ] == untouched
    assert [output.read_bytes() for output in outputs] == references
    with open(tmp_path / "out" / "manifest.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    assert [(row["source"], int(row["file_bytes"])) for row in rows] == [
        (name, len(data)) for name, data in zip(names, references)
    ]


@pytest.mark.parametrize("cpus, jobs, threads", [(8, 1, 8), (8, 3, 2), (2, 4, 1)])
def test_the_images_of_a_batch_share_the_cpus_out(tmp_path, monkeypatch, cpus, jobs, threads):
    names = _save_photos(tmp_path, 3)
    seen = []
    real = tavok_tools.batch.one_image.encode

    def encode(*args, threads, **keywords):
        seen.append(threads)
        return real(*args, threads=threads, **keywords)

    monkeypatch.setattr("tavok_tools.batch.one_image.encode", encode)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(cpus)), raising=False)
    monkeypatch.chdir(tmp_path)
    assert main(["encode", "--no-progress", "-j", str(jobs), "-o", "out", *names]) == 0
    assert seen == [threads] * len(names)


def test_an_image_without_enough_memory_is_one_line_and_the_others_go_on(tmp_path, monkeypatch, capsys):
    names = _save_photos(tmp_path, 3)
    real = tavok_tools.batch.one_image.encode

    def encode(pixels, *args, **keywords):
        if pixels.shape[0] == 29:  # photo1
            raise MemoryError
        return real(pixels, *args, **keywords)

    monkeypatch.setattr("tavok_tools.batch.one_image.encode", encode)
    monkeypatch.chdir(tmp_path)
    assert main(["encode", "--no-progress", "-j", "2", "-o", "out", *names]) == 1
    captured = capsys.readouterr()
    assert captured.err == "tavok encode: error: photo1.png: not enough memory\n"
    assert len(captured.out.splitlines()) == 2
    assert sorted(os.listdir(tmp_path / "out")) == ["manifest.csv", "photo0.bim", "photo2.bim"]
    with open(tmp_path / "out" / "manifest.csv", newline="") as file:
        assert [row["error"] for row in csv.DictReader(file)] == ["", "not enough memory", ""]


MANIFEST_HEADER = "source,output,width,height,channels,pixels_per_block,blocks_per_block,color_threshold,file_bytes,psnr,seconds,error"


def options_everywhere(positionals, option):
    """The command line with the option (a list of words) before, between and after the positionals."""
    return [
        pytest.param([*positionals[:index], *option, *positionals[index:]], id=f"option-at-{index}")
        for index in range(len(positionals) + 1)
    ]


@pytest.fixture(scope="module")
def encoded_sample(tmp_path_factory):
    directory = tmp_path_factory.mktemp("sample")
    image = photo_like(21, 30, 3, seed=9)
    save_png(image, directory / "in.png")
    save_png(photo_like(12, 10, 1, seed=4), directory / "second.png")
    succeed("encode", "in.png", "in.bim", "-t", "0.2", "-p", "2", cwd=directory)
    return directory, image


def in_copy(tmp_path, encoded_sample):
    shutil.copytree(encoded_sample[0], tmp_path, dirs_exist_ok=True)
    return tmp_path


@pytest.mark.parametrize("line", options_everywhere(["in.png", "out.bim"], ["-t", "0.2", "-p", "2"]))
def test_encode_takes_options_anywhere(tmp_path, encoded_sample, line):
    directory = in_copy(tmp_path, encoded_sample)
    succeed("encode", *line, cwd=directory)
    assert (directory / "out.bim").read_bytes() == (directory / "in.bim").read_bytes()


@pytest.mark.parametrize("line", options_everywhere(["in.png", "second.png"], ["-o", "out", "-t", "0.2"]))
def test_encode_of_several_images_takes_options_anywhere(tmp_path, encoded_sample, line):
    directory = in_copy(tmp_path, encoded_sample)
    succeed("encode", *line, "-p", "2", cwd=directory)
    assert sorted(os.listdir(directory / "out")) == ["in.bim", "manifest.csv", "second.bim"]
    assert (directory / "out" / "in.bim").read_bytes() == (directory / "in.bim").read_bytes()


@pytest.mark.parametrize("line", options_everywhere(["in.bim", "out.png"], ["--crop", "30x21"]))
def test_decode_takes_options_anywhere(tmp_path, encoded_sample, line):
    directory = in_copy(tmp_path, encoded_sample)
    succeed("decode", *line, cwd=directory)
    assert read_png(directory / "out.png").shape == (21, 30, 3)


@pytest.mark.parametrize(
    "line", options_everywhere(["in.bim", "map.png"], ["--scale", "2", "--window", "8x4+2+1"])
)
def test_map_takes_options_anywhere(tmp_path, encoded_sample, line):
    directory = in_copy(tmp_path, encoded_sample)
    succeed("map", *line, cwd=directory)
    assert read_png(directory / "map.png").shape == (8, 16, 3)


@pytest.mark.parametrize("line", options_everywhere(["in.bim"], ["--json"]))
def test_info_takes_options_anywhere(tmp_path, encoded_sample, line):
    directory = in_copy(tmp_path, encoded_sample)
    assert json.loads(succeed("info", *line, cwd=directory).stdout)["resolution"] == 32


@pytest.mark.parametrize("line", options_everywhere(["in.png"], ["--target-psnr", "30", "-o", "tuned.bim"]))
def test_tune_takes_options_anywhere(tmp_path, encoded_sample, line):
    directory = in_copy(tmp_path, encoded_sample)
    assert "PSNR" in succeed("tune", *line, cwd=directory).stdout
    assert (directory / "tuned.bim").exists()


def test_decode_and_map_of_a_window_equal_that_window_of_the_whole(tmp_path, encoded_sample):
    directory = in_copy(tmp_path, encoded_sample)
    succeed("decode", "in.bim", "canvas.png", "--canvas", cwd=directory)
    succeed("decode", "in.bim", "window.png", "--window", "7x5+20+3", cwd=directory)
    np.testing.assert_array_equal(
        read_png(directory / "window.png"), read_png(directory / "canvas.png")[3:8, 20:27]
    )
    succeed("map", "in.bim", "map.png", "--scale", "2", "--canvas", cwd=directory)
    succeed("map", "in.bim", "map-window.png", "--scale", "2", "--window", "7x5+20+3", cwd=directory)
    np.testing.assert_array_equal(
        read_png(directory / "map-window.png"), read_png(directory / "map.png")[6:16, 40:54]
    )


def tavok_limited(*args, cwd, megabytes=1024):
    """Runs the command with its memory capped: a full canvas of these tests would not fit."""
    assert TAVOK is not None
    return run_capped([TAVOK, *map(str, args)], megabytes, cwd)


def test_a_strip_of_one_row_encodes_and_decodes_without_its_huge_canvas(tmp_path):
    strip = photo_like(1, 40000, 3, seed=1)
    save_png(strip, tmp_path / "strip.png")
    # The canvas has side 65536: 12 GiB of RGB, far beyond the limit of the address space.
    result = tavok_limited("encode", "strip.png", "strip.bim", "-t", "0", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "PSNR inf dB (exact)" in result.stdout
    result = tavok_limited("decode", "strip.bim", "back.png", "--crop", "40000x1", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    np.testing.assert_array_equal(read_png(tmp_path / "back.png"), strip)
    result = tavok_limited("map", "strip.bim", "map.png", "--crop", "40000x1", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert read_png(tmp_path / "map.png").shape == (3, 120000, 3)  # 4-pixel blocks drawn 12 wide


@pytest.mark.parametrize(
    "outputs, block_file", [(["ramp.bim"], "ramp.bim"), (["-j", "2", "-o", "out"], "out/ramp.bim")]
)
def test_a_mode_i_tiff_keeps_its_values_and_says_so(tmp_path, outputs, block_file):
    values = np.arange(240, dtype=np.int32).reshape(12, 20)
    Image.fromarray(values).save(tmp_path / "ramp.tif")
    result = succeed("encode", "ramp.tif", *outputs, "-t", "0.25", "-p", "2", cwd=tmp_path)
    assert result.stderr == "tavok encode: note: ramp.tif: mode I, values 0..239: kept as they are\n"
    succeed("decode", block_file, "back.png", "--crop", "20x12", cwd=tmp_path)
    rendered = read_png(tmp_path / "back.png")
    assert rendered.max() > 200
    reported = float(re.search(r"PSNR ([0-9.]+) dB", result.stdout).group(1))
    assert reported == pytest.approx(psnr(rendered, values[:, :, np.newaxis]), abs=0.006)


def tiny_file_claiming_a_huge_canvas():
    """18 bytes: a constant top block of side 60000, one grey channel."""
    return np.array([60000, 1, 0, 2], dtype="<u4").tobytes() + b"C\x80"


@pytest.mark.parametrize(
    "args, message",
    [
        (["decode", "huge.bim", "out.png"], "pass --max-pixels 3600000000"),
        (["map", "huge.bim", "out.png"], "pass --max-pixels 3600000000"),
        (
            ["map", "huge.bim", "out.png", "--crop", "20000x20000", "--scale", "2"],
            "pass --max-pixels 1600000000",
        ),
        # A TIFF is put together whole in memory before it is written, unlike a PNG.
        pytest.param(
            ["decode", "huge.bim", "out.tif", "--max-pixels", "4000000000"],
            "not enough memory",
            # The sanitizer caps single allocations, and Pillow gathers an image from small ones.
            marks=pytest.mark.skipif(UNDER_ASAN, reason="needs a cap on the address space"),
        ),
    ],
)
def test_a_huge_canvas_is_refused_or_runs_out_of_memory_in_one_line(tmp_path, args, message):
    (tmp_path / "huge.bim").write_bytes(tiny_file_claiming_a_huge_canvas())
    output = args[2]
    (tmp_path / output).write_bytes(b"earlier output")
    result = tavok_limited(*args, cwd=tmp_path, megabytes=1024)
    assert result.returncode == 1
    assert result.stdout == "" and len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith(f"tavok {args[0]}: error: ") and message in result.stderr
    assert sorted(os.listdir(tmp_path)) == sorted(["huge.bim", output])
    assert (tmp_path / output).read_bytes() == b"earlier output"


@pytest.mark.parametrize("command", ["decode", "map"])
def test_the_pixel_limit_that_a_refusal_advises_is_taken(tmp_path, command):
    # A canvas of side 70000 holds more pixels than 32 bits count.
    (tmp_path / "huge.bim").write_bytes(np.array([70000, 1, 0, 2], dtype="<u4").tobytes() + b"C\x80")
    refused = tavok(command, "huge.bim", "out.png", cwd=tmp_path)
    advised = re.search(r"pass --max-pixels (\d+)", refused.stderr).group(1)
    assert int(advised) == 70000 * 70000
    tavok_tools.write_image(tmp_path / "small.png", np.zeros((3, 4, 3), np.uint8))
    succeed("encode", "small.png", "small.bim", cwd=tmp_path)
    succeed(command, "small.bim", "small-out.png", "--max-pixels", advised, cwd=tmp_path)


@pytest.mark.parametrize("command", ["decode", "map"])
def test_a_canvas_of_side_zero_is_refused_in_one_line(tmp_path, command):
    (tmp_path / "empty.bim").write_bytes(np.array([0, 1, 0, 2], dtype="<u4").tobytes() + b"C\x80")
    result = tavok(command, "empty.bim", "out.png", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == f"tavok {command}: error: the picture would be 0x0: there is nothing to write\n"
    assert sorted(os.listdir(tmp_path)) == ["empty.bim"]


def test_a_window_of_a_huge_canvas_is_cheap(tmp_path):
    (tmp_path / "huge.bim").write_bytes(tiny_file_claiming_a_huge_canvas())
    result = tavok_limited(
        "decode", "huge.bim", "out.png", "--window", "300x200+59000+100", cwd=tmp_path, megabytes=512
    )
    assert result.returncode == 0, result.stderr
    out = read_png(tmp_path / "out.png")
    assert out.shape == (200, 300, 1) and (out == 0x80).all()


@pytest.mark.parametrize("command", ["encode", "decode", "info", "map", "tune", "view"])
def test_every_subcommand_has_help(tmp_path, command):
    assert f"usage: tavok {command}" in succeed(command, "--help", cwd=tmp_path).stdout


@pytest.fixture(scope="module")
def damaged_files(tmp_path_factory):
    """Block files that load refuses, an image file that is no image, a cut image, and good files."""
    directory = tmp_path_factory.mktemp("inputs")
    example = worked_example()
    (directory / "cut.bim").write_bytes(example[:-2])
    (directory / "bad-tag.bim").write_bytes(example[:17] + b"X" + example[18:])
    (directory / "extra.bim").write_bytes(example + b"C")
    (directory / "short.bim").write_bytes(example[:10])
    (directory / "text.png").write_text("not an image\n")
    save_png(photo_like(40, 40, 3), directory / "whole.png")
    (directory / "cut.png").write_bytes((directory / "whole.png").read_bytes()[:200])
    save_png(photo_like(10, 12, 4), directory / "rgba.png")
    succeed("encode", "rgba.png", "rgba.bim", cwd=directory)
    return directory


@pytest.fixture
def inputs(tmp_path, damaged_files):
    shutil.copytree(damaged_files, tmp_path, dirs_exist_ok=True)
    return tmp_path


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["encode", "missing.png", "out.bim"], 1, "missing.png"),
        (["encode", "text.png", "out.bim"], 1, "text.png"),
        (["encode", "cut.png", "out.bim"], 1, "cut.png"),
        (["encode", "whole.png", "out.bim", "-p", "0"], 2, "--pixels-per-block"),
        (["encode", "whole.png", "out.bim", "-t", "-0.5"], 2, "--threshold"),
        (["encode", "whole.png", "out.bim", "-b", "1"], 1, "Blocks per block"),
        (["encode", "whole.png", "whole.png/out.bim"], 1, "whole.png/out.bim"),
        (["decode", "missing.bim", "out.png"], 1, "missing.bim"),
        (["decode", "cut.bim", "out.png"], 1, "Invalid block file cut.bim"),
        (["decode", "bad-tag.bim", "out.png"], 1, "Invalid block file bad-tag.bim"),
        (["decode", "extra.bim", "out.png"], 1, "Invalid block file extra.bim"),
        (["decode", "short.bim", "out.png"], 1, "Invalid block file short.bim"),
        (["decode", "rgba.bim", "out.png", "--crop", "12"], 2, "--crop"),
        (["decode", "rgba.bim", "out.png", "--crop", "17x10"], 1, "17x10"),
        (["decode", "rgba.bim", "out.unknown"], 1, "out.unknown"),
        (
            ["encode", "whole.png", "out.bim", "--map", "map.png", "--max-pixels", "100"],
            1,
            "--max-pixels 1600",
        ),
        (["info", "cut.bim"], 1, "Invalid block file cut.bim"),
        (["info", "bad-tag.bim"], 1, "unknown block tag 0x58"),
        (["info", "extra.bim"], 1, "1 bytes left"),
        (["map", "bad-tag.bim", "out.png"], 1, "Invalid block file bad-tag.bim"),
        (["map", "text.png", "out.png"], 1, "text.png"),
        (["map", "rgba.bim", "out.png", "--scale", "0"], 2, "--scale"),
        (["tune", "whole.png", "--target-size", "10", "-o", "out.bim"], 1, "bytes"),
        (["tune", "whole.png", "--target-psnr", "40", "--target-size", "10"], 2, "not allowed"),
        (["tune", "whole.png"], 2, "--target"),
    ],
)
def test_errors_are_one_line_with_a_status_and_leave_no_output(inputs, args, status, message):
    before = set(os.listdir(inputs))
    result = tavok(*args, cwd=inputs)
    assert result.returncode == status
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("tavok") and "error" in lines[0]
    assert message in lines[0]
    assert set(os.listdir(inputs)) == before


@pytest.mark.parametrize(
    "args, output",
    [
        (["encode", "in.png", "out.bim"], "out.bim"),
        (["decode", "in.bim", "out.png"], "out.png"),
        (["map", "in.bim", "out.png"], "out.png"),
        (["encode", "-o", "out", "in.png"], "out/in.bim"),
        (["encode", "-o", "out", "in.png"], "out/manifest.csv"),
    ],
)
def test_an_output_keeps_the_mode_of_the_file_it_replaces(tmp_path, encoded_sample, args, output):
    folder = in_copy(tmp_path, encoded_sample)
    (folder / "out").mkdir()
    earlier = format_manifest([]).encode()  # a manifest, as a batch reads the one it replaces
    (folder / output).write_bytes(earlier)
    (folder / output).chmod(0o600)
    succeed(*args, cwd=folder)
    assert (folder / output).read_bytes() != earlier
    assert stat.S_IMODE((folder / output).stat().st_mode) == 0o600


def png_claiming(columns, rows):
    """An RGB PNG of that size whose pixel data is a few bytes that decode to nothing."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", columns, rows, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", b"\x00" * 8) + chunk(b"IEND", b"")


@pytest.mark.parametrize(
    "args, message",
    [
        (["in.png", "out.bim", "--max-pixels", "629"], "in.png: the image is 30x21 = 630 pixels"),
        (
            ["-j", "2", "-o", "out", "in.png", "--max-pixels", "629"],
            "in.png: the image is 30x21 = 630 pixels",
        ),
        (["huge.png", "out.bim"], "huge.png: the image is 20000x20000 = 400000000 pixels"),
        (["-j", "2", "-o", "out", "huge.png"], "huge.png: the image is 20000x20000 = 400000000 pixels"),
        # Lifted, the limit lets the decoder ask for the image's memory, which the cap refuses.
        pytest.param(
            ["huge.png", "out.bim", "--max-pixels", "400000000"],
            "not enough memory",
            marks=pytest.mark.skipif(UNDER_ASAN, reason="needs a cap on the address space"),
        ),
    ],
)
def test_encode_refuses_an_image_above_the_pixel_limit_before_decoding_it(
    tmp_path, encoded_sample, args, message
):
    folder = in_copy(tmp_path, encoded_sample)
    (folder / "huge.png").write_bytes(png_claiming(20000, 20000))
    result = tavok_limited("encode", "--no-progress", *args, cwd=folder, megabytes=512)
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1 and message in result.stderr, result.stderr
    assert not (folder / "out.bim").exists() and not (folder / "out" / "in.bim").exists()


def test_names_are_printed_with_their_control_characters_escaped(tmp_path, encoded_sample):
    folder = in_copy(tmp_path, encoded_sample)
    name = "in\x1b[2J\x07.png"
    shutil.copy(folder / "in.png", folder / name)
    (folder / "bad\r.png").write_bytes(b"not an image")
    result = tavok("encode", "-o", "out", name, "bad\r.png", cwd=folder)
    assert result.returncode == 1
    assert "in\\x1b[2J\\x07.png -> " in result.stdout
    assert result.stderr.startswith("tavok encode: error: bad\\x0d.png: ")
    assert not any(character in result.stdout + result.stderr for character in "\x1b\x07\r")


def test_a_failed_write_keeps_the_existing_output(inputs):
    (inputs / "out.jpg").write_bytes(b"earlier output")
    before = set(os.listdir(inputs))
    result = tavok("decode", "rgba.bim", "out.jpg", cwd=inputs)  # JPEG has no alpha channel
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1 and "out.jpg" in result.stderr
    assert (inputs / "out.jpg").read_bytes() == b"earlier output"
    assert set(os.listdir(inputs)) == before


SAMPLE_PHOTO = Path(__file__).resolve().parent.parent / "docs" / "sample.png"


@pytest.mark.parametrize("mode, channels", [("L", 1), ("RGB", 3), ("RGBA", 4)])
def test_real_photo_round_trips_and_maps_in_every_channel_count(tmp_path, mode, channels):
    with Image.open(SAMPLE_PHOTO) as opened:
        photo = opened.convert(mode)
    if mode == "RGBA":
        alpha = np.linspace(0, 255, photo.width, dtype=np.uint8)[np.newaxis, :].repeat(photo.height, axis=0)
        photo.putalpha(Image.fromarray(alpha))
    photo.save(tmp_path / "photo.png")
    original = read_png(tmp_path / "photo.png")
    assert original.shape[2] == channels
    succeed("encode", "photo.png", "photo.bim", "-t", "0", "--map", "map.png", cwd=tmp_path)
    succeed("decode", "photo.bim", "back.png", "--crop", f"{photo.width}x{photo.height}", cwd=tmp_path)
    np.testing.assert_array_equal(read_png(tmp_path / "back.png"), original)
    # Enlarged three times, as every map of a small image of 4-pixel blocks is by default.
    assert read_png(tmp_path / "map.png").shape[:2] == (photo.height * 3, photo.width * 3)
