"""The README's Python example runs and prints what its comments show."""

import contextlib
import io
import re
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def python_examples():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL)


def test_python_example_prints_what_it_shows(tmp_path, monkeypatch):
    (example,) = python_examples()
    shown = [line.split("  # ", 1)[1] for line in example.splitlines() if line.startswith("print(")]
    assert shown, "the example prints nothing"
    monkeypatch.chdir(tmp_path)
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        exec(compile(example, str(README), "exec"), {"__name__": "readme_example"})
    assert output.getvalue().splitlines() == shown
