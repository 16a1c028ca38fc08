"""The examples in the toolkit's docstrings run and print what they say."""

import doctest
import importlib

import pytest

MODULES = [
    "tavok_tools",
    "tavok_tools.drawing.blockmap",
    "tavok_tools.trees.canvas",
    "tavok_tools.large.dask_arrays",
    "tavok_tools.trees.encoding",
    "tavok_tools.files.images",
    "tavok_tools.large.large_images",
    "tavok_tools.large.lazy_files",
    "tavok_tools.trees.quality",
    "tavok_tools.drawing.rendering",
    "tavok_tools.trees.tuning",
]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(tmp_path, monkeypatch, name):
    pytest.importorskip("PIL.Image")
    # Examples write files in the current directory.
    monkeypatch.chdir(tmp_path)
    result = doctest.testmod(importlib.import_module(name), optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0
