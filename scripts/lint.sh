#!/usr/bin/env bash
# Runs the formatters and linters of .pre-commit-config.yaml over every tracked file: fails, and
# shows what it changed, when a file was not formatted or a linter objects. Needs the package
# installed (mypy checks the command against the installed module's stubs).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "lint: installing pre-commit and mypy from PyPI; pre-commit installs ruff, clang-format and cmakelang"
python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore pre-commit "mypy>=1.8" 2>&1 |
    { grep -v "^WARNING: Location .* is ignored" || true; }
python3 -m pre_commit run --all-files --show-diff-on-failure --color never
