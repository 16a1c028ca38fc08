"""Every example in the README and on the documentation site runs as a script of its own, in a fresh
process and an empty directory where docs/sample.png is at hand, and prints what it shows.

- Python blocks: a line `print(...)  # text` shows the line that the print writes, and the script
  prints exactly the lines shown, in order.
- Shell blocks whose commands are all `tavok` commands on local files run in the POSIX shell,
  stopping at the first failure. A leading `pip install ... &&` is left out: the tests run on the installed
  package. A `text` (or plain) block that follows, with at most one paragraph between, is what the
  commands print.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").rglob("*.md"))]
SAMPLE = ROOT / "docs" / "sample.png"
# By its full name: the tests of the wheel run with nothing but its environment on PATH.
SHELL = "/bin/sh"

FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# The installing steps that lead a command: the tests run on the package installed already.
PIP_INSTALL = re.compile(r"^(bash scripts/install-build-packages\.sh && )?pip install \S+ && ")
SHOWN_PRINT = re.compile(r"^\s*print\(.*?  # (.*)$")


@dataclass(frozen=True)
class Example:
    page: Path
    line: int
    language: str
    code: str
    shown: Optional[List[str]]  # the output it must print; None: any

    @property
    def name(self):
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def shell_commands(code):
    """The commands of a shell block that the tests can run, or None when some cannot run here."""
    lines = [PIP_INSTALL.sub("", line) for line in code.splitlines()]
    commands = [line for line in lines if line.strip() and not line.lstrip().startswith("#")]
    runnable = all(line.startswith("tavok ") and "://" not in line for line in commands)
    return "\n".join(lines) + "\n" if commands and runnable else None


def examples_of(page):
    text = page.read_text(encoding="utf-8")
    fences = list(FENCE.finditer(text))
    found = []
    for index, fence in enumerate(fences):
        language, code = fence[1], fence[2]
        line = text.count("\n", 0, fence.start()) + 1
        if language == "python":
            shown = [match[1] for match in map(SHOWN_PRINT.match, code.splitlines()) if match]
            found.append(Example(page, line, "python", code, shown))
        elif language == "sh" and shell_commands(code) is not None:
            following = fences[index + 1] if index + 1 < len(fences) else None
            between = text[fence.end() : following.start()].strip() if following else ""
            shows_output = following is not None and following[1] in ("", "text") and "\n\n" not in between
            shown = following[2].splitlines() if shows_output else None
            found.append(Example(page, line, "sh", shell_commands(code), shown))
    return found


EXAMPLES = [example for page in PAGES for example in examples_of(page)]


def test_the_readme_and_the_site_have_examples_of_each_kind():
    on_readme = [example for example in EXAMPLES if example.page == README]
    on_site = [example for example in EXAMPLES if example.page != README]
    assert len([example for example in on_readme if example.language == "python"]) >= 2
    assert {example.language for example in on_site} == {"python", "sh"}
    assert any(example.shown for example in on_readme) and any(example.shown for example in on_site)


def test_shell_blocks_run_only_when_every_command_can():
    assert shell_commands('pip install ".[cli]" && tavok info a.bim\n') == "tavok info a.bim\n"
    installing = 'bash scripts/install-build-packages.sh && pip install ".[cli]" && tavok info a.bim\n'
    assert shell_commands(installing) == "tavok info a.bim\n"
    assert shell_commands("tavok encode a.png a.bim   # one\n# a note\ntavok info a.bim\n") is not None
    assert shell_commands("tavok encode a.png a.bim\ndask scheduler\n") is None
    assert shell_commands("tavok encode -o s3://trees 'photos/*.jpg'\n") is None
    assert shell_commands("pip install .\n") is None


def console_scripts_path():
    scripts = sysconfig.get_path("scripts")
    if not os.path.exists(os.path.join(scripts, "tavok")):
        scripts = os.path.dirname(shutil.which("tavok") or "")
    assert scripts, "the tavok console script is not installed"
    return scripts + os.pathsep + os.environ.get("PATH", "")


@pytest.mark.parametrize("example", EXAMPLES, ids=[example.name for example in EXAMPLES])
def test_example_runs_and_prints_what_it_shows(tmp_path, example):
    pytest.importorskip("PIL.Image")
    (tmp_path / "docs").mkdir()
    shutil.copy(SAMPLE, tmp_path / "docs" / "sample.png")
    if example.language == "python":
        script = tmp_path / "example.py"
        script.write_text(example.code, encoding="utf-8")
        command = [sys.executable, str(script)]
    else:
        if not os.path.exists(SHELL):
            pytest.skip("shell examples need a POSIX shell")
        script = tmp_path / "example.sh"
        script.write_text(example.code, encoding="utf-8")
        command = [SHELL, "-e", str(script)]
    result = subprocess.run(
        command,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
        env={**os.environ, "PATH": console_scripts_path()},
    )
    assert result.returncode == 0, f"{example.name} failed:\n{result.stderr}"
    if example.shown is not None:
        assert result.stdout.splitlines() == example.shown
