#!/usr/bin/env bash
# Runs the formatters and linters of .pre-commit-config.yaml over every tracked file: fails, and
# shows what it changed, when a file was not formatted or a linter objects. Needs the package
# installed (mypy checks the command against the installed module's stubs).
set -euo pipefail
cd "$(dirname "$0")/.."
# Every pip install below takes the pinned versions of scripts/constraints.txt.
export PIP_CONSTRAINT="$PWD/scripts/constraints.txt"
echo "lint: installing pre-commit, mypy, ruff, clang-format and cmakelang from PyPI"
python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
    pre-commit mypy ruff clang-format cmakelang pyyaml 2>&1 |
    { grep -v "^WARNING: Location .* is ignored" || true; }
# The hooks run the tools just installed, wherever this Python keeps its commands.
PATH="$(python3 -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$PATH"
python3 -m pre_commit run --all-files --show-diff-on-failure --color never
# The toolkit's stages and the command on top of them: the import contracts of pyproject.toml,
# checked on the sources of this checkout.
python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore import-linter 2>&1 |
    { grep -v "^WARNING: Location .* is ignored" || true; }
PYTHONPATH=python lint-imports --no-cache
