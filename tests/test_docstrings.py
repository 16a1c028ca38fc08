"""The examples in the toolkit's docstrings run and print what they say."""

import doctest
import importlib

import pytest

MODULES = [
    "tavok_tools",
    "tavok_tools.blockmap",
    "tavok_tools.canvas",
    "tavok_tools.dask_arrays",
    "tavok_tools.encoding",
    "tavok_tools.images",
    "tavok_tools.large_images",
    "tavok_tools.lazy_files",
    "tavok_tools.quality",
    "tavok_tools.rendering",
    "tavok_tools.tuning",
]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(tmp_path, monkeypatch, name):
    pytest.importorskip("PIL.Image")
    # Examples write files in the current directory.
    monkeypatch.chdir(tmp_path)
    result = doctest.testmod(importlib.import_module(name), optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0
