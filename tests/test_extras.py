"""A missing extra is named in one line, with the pip command that installs it from where the
user is."""

import os

import numpy as np
import pytest
from console_script import tavok

import tavok_tools
from tavok_tools.files import extras


@pytest.mark.parametrize(
    "checkout, working_directory, command",
    [
        (None, "/anywhere", 'pip install "tavok[view]"'),
        ("/src/tavok", "/src/tavok", 'pip install ".[view]"'),
        ("/src/tavok", "/home/user", 'pip install "/src/tavok[view]"'),
    ],
)
def test_the_install_command_names_the_checkout_it_came_from(
    monkeypatch, checkout, working_directory, command
):
    monkeypatch.setattr(extras, "_checkout", lambda: checkout)
    monkeypatch.setattr(extras.os, "getcwd", lambda: working_directory)
    monkeypatch.setattr(extras.os.path, "realpath", lambda path: path)
    assert extras.install_command("view") == command


@pytest.fixture
def without_pillow(tmp_path):
    """The environment of a command that cannot import Pillow (nor imagecodecs, which encodes
    Deep Zoom tiles in its place), and a folder with an image and a block file made before."""
    hidden = tmp_path / "hidden"
    hidden.mkdir()
    (hidden / "sitecustomize.py").write_text(
        "import sys\nsys.modules['PIL'] = sys.modules['imagecodecs'] = None\n"
    )
    pixels = np.random.default_rng(3).integers(0, 256, (12, 20, 3), dtype=np.uint8)
    tavok_tools.write_image(tmp_path / "photo.png", pixels)
    tavok_tools.encode(pixels).save(tmp_path / "photo.bim")
    return {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(filter(None, [str(hidden), os.environ.get("PYTHONPATH")])),
    }


@pytest.mark.parametrize(
    "argv, extra",
    [
        (["encode", "photo.png", "out.bim"], "cli"),
        (["encode", "-o", "out", "photo.png"], "cli"),
        (["decode", "photo.bim", "out.png"], "cli"),
        (["map", "photo.bim", "out.png"], "cli"),
        (["tune", "photo.png", "--target-size", "4000"], "cli"),
        (["view", "photo.png"], "cli"),
        (["export", "photo.bim", "out.dzi"], "export"),
    ],
)
def test_a_command_that_needs_pillow_without_it_names_the_extra_in_one_line(
    tmp_path, without_pillow, argv, extra
):
    result = tavok(*argv, cwd=tmp_path, env=without_pillow)
    assert result.returncode == 1
    [line] = result.stderr.splitlines()
    assert line.startswith(f"tavok {argv[0]}: error: ")
    assert "needs Pillow: pip install" in line and f"[{extra}]" in line, line
    assert sorted(path.name for path in tmp_path.iterdir()) == ["hidden", "photo.bim", "photo.png"]
