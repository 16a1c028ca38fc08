#!/usr/bin/env bash
# Installs the package into the folder given, built with AddressSanitizer and libFuzzer's coverage
# for the Python fuzz target (fuzz/python_api_fuzzer.py), which runs it under atheris's runtime.
# Without link-time optimisation: pybind11 turns it on for release builds, and the coverage
# instrumentation does not link through it. Builds in FOLDER-build, kept for the next run.
#   CMAKE_BUILD_PARALLEL_LEVEL=2 bash scripts/build-atheris-module.sh build/atheris-module
set -euo pipefail
target=$(realpath -m "$1")
cd "$(dirname "$0")/.."
rm -rf "$target"
CXX=clang++ python3 -m pip install . --quiet --root-user-action=ignore --no-deps --target "$target" \
    -C build-dir="$target-build" -C cmake.build-type=RelWithDebInfo \
    -C cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -C "cmake.define.CMAKE_CXX_FLAGS=-fsanitize=address,fuzzer-no-link -g"
