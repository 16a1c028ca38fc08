"""The README's Python examples print what their comments show: `print(...)  # text` shows text."""

import contextlib
import io
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)


def shown_output(block):
    return [
        line.split("  # ", 1)[1]
        for line in block.splitlines()
        if line.startswith("print(") and "  # " in line
    ]


SHOWING = [block for block in BLOCKS if shown_output(block)]


def test_the_readme_shows_output():
    assert SHOWING


@pytest.mark.parametrize("block", SHOWING, ids=[f"block-{index}" for index in range(len(SHOWING))])
def test_python_example_prints_what_it_shows(tmp_path, monkeypatch, block):
    monkeypatch.chdir(tmp_path)
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        exec(compile(block, str(README), "exec"), {"__name__": "readme_example"})
    assert output.getvalue().splitlines() == shown_output(block)
