"""Puts the help of the ``tavok`` command into the pages as the build runs it: a line
``<!-- help: tavok encode -->`` becomes what ``tavok encode --help`` prints now."""

import os
import re
import subprocess
import sys

from mkdocs.exceptions import PluginError

MARKER = re.compile(r"^<!-- help: (tavok(?: [a-z]+)?) -->$", re.MULTILINE)
# argparse wraps to the terminal's width less two; a fixed width keeps the pages the same anywhere.
HELP_COLUMNS = "82"


def help_text(command: str) -> str:
    arguments = [*command.split()[1:], "--help"]
    result = subprocess.run(
        [sys.executable, "-m", "tavok_cli", *arguments],
        capture_output=True,
        text=True,
        env={**os.environ, "COLUMNS": HELP_COLUMNS},
        check=False,
    )
    if result.returncode != 0:
        raise PluginError(f"`{command} --help` failed with status {result.returncode}: {result.stderr}")
    return result.stdout


def on_page_markdown(markdown: str, **_: object) -> str:
    return MARKER.sub(lambda match: f"```text\n$ {match[1]} --help\n{help_text(match[1])}```", markdown)
