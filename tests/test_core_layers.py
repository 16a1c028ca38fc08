"""The core's folders and the toolkit's packages are stages: each uses only its own and the stages
below it."""

import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

CORE = Path(__file__).resolve().parent.parent / "src" / "core"
# Lowest first; folders on one line are peers and include none of each other.
STAGES = [("platform",), ("tree",), ("construction", "draw", "file"), ("compressed",), ("lazy",)]
RANK = {folder: rank for rank, peers in enumerate(STAGES) for folder in peers}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def core_includes():
    for path in sorted(CORE.rglob("*.[ch]pp")):
        for target in INCLUDE.findall(path.read_text()):
            yield path.relative_to(CORE), target


def test_every_core_file_lies_in_a_stage():
    loose = [str(path) for path in CORE.rglob("*.[ch]pp") if path.parent.name not in RANK]
    assert loose == []


def test_no_include_goes_up_or_sideways():
    wrong = []
    for source, target in core_includes():
        folder = target.partition("/")[0]
        here = source.parts[0]
        if folder not in RANK or not (CORE / target).is_file():
            wrong.append(f"{source}: {target} is not a file of a stage")
        elif folder != here and RANK[folder] >= RANK[here]:
            wrong.append(f"{source}: {target} lies in a stage at or above {here}")
    assert wrong == []


# --- the toolkit's stages -----------------------------------------------------------------------

PYTHON = CORE.parent.parent / "python"


def _is_package(module):
    return (PYTHON.joinpath(*module.split(".")) / "__init__.py").is_file()


def _is_module(module):
    path = PYTHON.joinpath(*module.split("."))
    return path.with_suffix(".py").is_file() or _is_package(module) or module == "tavok_tools._native"


def test_every_toolkit_module_imports_a_name_from_the_module_that_defines_it():
    # A module of a package may be imported from it by name; any other name taken from a
    # package's __init__ is refused. import-linter cannot tell the two apart for the compiled
    # tavok_tools._native, which has no source.
    through_a_package = []
    for path in sorted(PYTHON.rglob("*.py")):
        if path.name == "__init__.py":
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 0 and _is_package(node.module or ""):
                names = [alias.name for alias in node.names if not _is_module(f"{node.module}.{alias.name}")]
                if names:
                    through_a_package.append(
                        f"{path.relative_to(PYTHON)}:{node.lineno}: {node.module} {names}"
                    )
    assert through_a_package == []


def _lint_imports(python):
    """import-linter's verdict on the toolkit and the command in `python`, by the contracts of
    pyproject.toml."""
    return subprocess.run(
        [
            sys.executable,
            "-c",
            "from importlinter.cli import lint_imports_command; lint_imports_command()",
            "--no-cache",
            str(CORE.parent.parent / "pyproject.toml"),
        ],
        cwd=python,
        env={**os.environ, "PYTHONPATH": str(python)},
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.parametrize(
    ("module", "planted", "broken"),
    [
        (
            "files/png.py",
            "from tavok_tools.trees.canvas import Window",
            "tavok_tools.files is not allowed to import tavok_tools.trees",
        ),
        (
            "batch/manifest.py",
            "import tavok_tools.drawing.rendering",
            "tavok_tools.batch is not allowed to import tavok_tools.drawing",
        ),
        ("trees/canvas.py", "import tavok_cli.errors", "tavok_tools is not allowed to import tavok_cli"),
    ],
    ids=["up", "sideways", "into the command"],
)
def test_the_import_contracts_hold_and_catch_an_import_that_breaks_them(tmp_path, module, planted, broken):
    pytest.importorskip("importlinter")
    assert _lint_imports(PYTHON).returncode == 0, _lint_imports(PYTHON).stdout
    copy = tmp_path / "python"
    shutil.copytree(PYTHON, copy)
    path = copy / "tavok_tools" / module
    path.write_text(planted + "\n" + path.read_text())
    result = _lint_imports(copy)
    assert result.returncode != 0 and broken in " ".join(result.stdout.split()), result.stdout
