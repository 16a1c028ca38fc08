"""The core's folders are stages: each includes only its own folder and the stages below it."""

import re
from pathlib import Path

CORE = Path(__file__).resolve().parent.parent / "src" / "core"
# Lowest first; folders on one line are peers and include none of each other.
STAGES = [("platform",), ("tree",), ("build", "draw", "file"), ("compressed",), ("lazy",)]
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
