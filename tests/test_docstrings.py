"""The examples in the toolkit's docstrings run and print what they say."""

import doctest
import importlib

import pytest

MODULES = [
    "tavok_tools",
    "tavok_tools.blockmap",
    "tavok_tools.canvas",
    "tavok_tools.encoding",
    "tavok_tools.images",
    "tavok_tools.large_images",
    "tavok_tools.quality",
    "tavok_tools.rendering",
    "tavok_tools.tuning",
]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    pytest.importorskip("PIL.Image")
    result = doctest.testmod(importlib.import_module(name), optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0
