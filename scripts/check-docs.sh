#!/usr/bin/env bash
# Builds the documentation site (mkdocs.yml, docs/) into site/ with warnings as errors: a broken
# link or anchor, a page missing from the navigation, or an API reference that names nothing
# fails it. Needs the package installed with its `docs` extra (pip install ".[docs]"); the
# examples on the pages run in the Python tests (tests/test_examples.py).
set -euo pipefail
cd "$(dirname "$0")/.."
# Every pip install below takes the pinned versions of scripts/constraints.txt.
export PIP_CONSTRAINT="$PWD/scripts/constraints.txt"
python3 -m mkdocs build --strict --clean
