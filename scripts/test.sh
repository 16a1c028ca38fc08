#!/usr/bin/env bash
# Installs what the tests need and runs the whole suite: the Python tests, the type stubs
# against the built module, then the core under the sanitizers and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install --quiet ".[test,cli]"
python3 -m pytest
bash scripts/check-stubs.sh
bash scripts/check-core.sh
