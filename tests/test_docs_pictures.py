"""The block maps that docs/guide/parameters.md shows are what docs/make_block_maps.sh draws now."""

import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from console_script import TAVOK
from PIL import Image

DOCS = Path(__file__).resolve().parent.parent / "docs"
PICTURES = sorted(path.name for path in DOCS.glob("block-map-t*.png"))


def test_there_are_pictures_to_check():
    assert PICTURES == ["block-map-t0.05.png", "block-map-t0.25.png"]


@pytest.fixture(scope="module")
def drawn(tmp_path_factory):
    folder = tmp_path_factory.mktemp("docs")
    for name in ("make_block_maps.sh", "sample.png"):
        shutil.copy(DOCS / name, folder / name)
    # The script's shell and its tools by their system folders too: the tests of the wheel run
    # with nothing but its environment on PATH.
    path = os.pathsep.join([os.path.dirname(TAVOK), os.environ.get("PATH", ""), "/usr/bin", "/bin"])
    subprocess.run(
        ["/bin/bash", str(folder / "make_block_maps.sh")], check=True, env={**os.environ, "PATH": path}
    )
    return folder


@pytest.mark.parametrize("name", PICTURES)
def test_the_pictures_are_what_the_script_draws(drawn, name):
    with Image.open(DOCS / name) as shown, Image.open(drawn / name) as made:
        np.testing.assert_array_equal(np.asarray(shown), np.asarray(made))
