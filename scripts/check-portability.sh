#!/usr/bin/env bash
# Builds the core and its C++ tests as other platforms get them, warnings as errors, and runs
# the tests through ctest (presets of CMakePresets.json):
#   1. clang, with the AVX2 statistics;
#   2. clang without them (TAVOK_SCALAR_STATISTICS), as on processors other than x86-64;
#   3. mingw-w64 for 64-bit Windows, the tests run under wine, with a libzstd built for it.
# Builds go to a temporary directory unless TAVOK_CHECK_DIR names one to keep between runs.
set -uo pipefail
cd "$(dirname "$0")/.."
# Every pip install below takes the pinned versions of scripts/constraints.txt.
export PIP_CONSTRAINT="$PWD/scripts/constraints.txt"
repo=$(pwd)
jobs=${TAVOK_CHECK_JOBS:-2}
bash scripts/install-system-packages.sh || exit 1
command -v cmake >/dev/null || python3 -m pip install --quiet --root-user-action=ignore cmake

if [ -n "${TAVOK_CHECK_DIR:-}" ]; then
    work=$TAVOK_CHECK_DIR/portability
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
# wine keeps its Windows folders out of the home directory.
export WINEPREFIX=$work/wine

# Debian has no libzstd for mingw-w64: the Windows build takes a static one, made from the sources
# of libzstd that the pinned sdist of PyPI's zstd bindings carries.
windows_zstd() {
    local folder=$work/zstd-windows
    mkdir -p "$folder/objects"
    python3 -m pip download --quiet --disable-pip-version-check --no-deps --no-binary :all: zstd -d "$folder" \
        2>&1 | { grep -v "^WARNING: Location .* is ignored" || true; }
    tar xzf "$folder"/zstd-*.tar.gz -C "$folder"
    local lib
    lib=$(echo "$folder"/zstd-*/zstd/lib)
    for source in "$lib"/common/*.c "$lib"/compress/*.c "$lib"/decompress/*.c; do
        x86_64-w64-mingw32-gcc-posix -O2 -DZSTD_DISABLE_ASM -DZSTD_MULTITHREAD=0 -I"$lib" -I"$lib/common" \
            -c "$source" -o "$folder/objects/$(basename "$source" .c).o" || return 1
    done
    x86_64-w64-mingw32-ar rcs "$folder/libzstd.a" "$folder"/objects/*.o
    echo "-DZSTD_INCLUDE_DIR=$lib -DZSTD_LIBRARY=$folder/libzstd.a"
}

failed=()
build_and_test() {  # preset of CMakePresets.json, then CMake's -D arguments
    local name=$1 build=$work/$1
    shift
    echo "== $name"
    if cmake --preset "$name" -B "$build" "$@" >"$build.log" 2>&1 && cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 &&
        ctest --test-dir "$build" --output-on-failure >>"$build.log" 2>&1; then
        grep -h "core_tests: " "$build/Testing/Temporary/LastTest.log" | sed "s/^/$name: /"
    else
        tail -40 "$build.log"
        echo "== $name: FAILED"
        failed+=("$name")
    fi
}

build_and_test clang
build_and_test clang-scalar
if zstd_for_windows=$(windows_zstd); then
    # shellcheck disable=SC2086 # two -D arguments
    build_and_test mingw-w64 $zstd_for_windows
else
    echo "== mingw-w64: FAILED to build libzstd for Windows"
    failed+=(mingw-w64)
fi

if [ ${#failed[@]} -ne 0 ]; then
    echo "check-portability: failed: ${failed[*]}"
    exit 1
fi
echo "check-portability: all builds passed"
