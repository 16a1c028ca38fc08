#!/usr/bin/env bash
# Reliability checks of the core, run after the normal tests:
#   1. the C++ tests of the core under AddressSanitizer, UndefinedBehaviorSanitizer and
#      LeakSanitizer;
#   2. the same tests under ThreadSanitizer, which watches the work that large calls share out
#      among threads;
#   3. the whole pytest suite against a module built with AddressSanitizer and
#      UndefinedBehaviorSanitizer, then the tests of threads against one built with
#      ThreadSanitizer;
#   4. each libFuzzer target for FUZZ_SECONDS (default 60) from a copy of its seed corpus, after
#      replaying the inputs kept under fuzz/regressions/;
#   5. the target of block files read and written on several threads the same way, built with
#      ThreadSanitizer instead of AddressSanitizer;
#   6. the Python-level target (atheris) the same way, against a module built with AddressSanitizer
#      and coverage for the fuzzer (scripts/build-atheris-module.sh).
# Every stage runs; the script fails when any of them reports a finding.
# Builds go to a temporary directory unless TAVOK_CHECK_DIR names one to keep between runs.
set -uo pipefail
cd "$(dirname "$0")/.."
# Every pip install below takes the pinned versions of scripts/constraints.txt.
export PIP_CONSTRAINT="$PWD/scripts/constraints.txt"
repo=$(pwd)
fuzz_seconds=${FUZZ_SECONDS:-60}
jobs=${TAVOK_CHECK_JOBS:-2}

if [ -n "${TAVOK_CHECK_DIR:-}" ]; then
    work=$TAVOK_CHECK_DIR
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

install_tools() {
    bash scripts/install-system-packages.sh || return 1
    command -v cmake >/dev/null || python3 -m pip install --quiet --root-user-action=ignore cmake
    python3 -c "import numpy, pytest, hypothesis" 2>/dev/null || python3 -m pip install --quiet --root-user-action=ignore ".[test]"
    python3 -c "import atheris" 2>/dev/null || python3 -m pip install --quiet --root-user-action=ignore ".[fuzz]"
}

configure_and_build() {  # preset of CMakePresets.json, build directory
    local build=$2
    cmake --preset "$1" -B "$build" >/dev/null && cmake --build "$build" -j "$jobs" >"$build.log" 2>&1 ||
        { cat "$build.log"; return 1; }
}

# ctest runs the tests with the sanitizers' options that the test build sets.
sanitized_core_tests() {
    configure_and_build sanitizers "$work/core-tests" || return 1
    ctest --test-dir "$work/core-tests" --output-on-failure
}

thread_sanitized_core_tests() {
    configure_and_build thread-sanitizer "$work/core-tests-thread" || return 1
    ctest --test-dir "$work/core-tests-thread" --output-on-failure
}

install_sanitized_module() {  # target directory, then the CMake option that turns the sanitizer on
    local target=$1
    rm -rf "$target"
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs python3 -m pip install . --quiet --root-user-action=ignore --no-deps --target "$target" \
        -C cmake.define."$2"=ON -C cmake.define.TAVOK_WARNINGS_AS_ERRORS=ON -C build-dir="$target-build" || return 1
}

# Runs python3 with the arguments that follow the options, under a sanitizer's runtime loaded
# ahead of the uninstrumented interpreter, and checks first that the module imported is the
# sanitized one in the target directory.
run_sanitized_python() {  # target directory, sanitizer runtime, "NAME=value" options..., --, arguments
    local target=$1 runtime=$2
    shift 2
    local options=()
    while [ "$1" != "--" ]; do options+=("$1"); shift; done
    shift
    local run=(env LD_PRELOAD="$(gcc -print-file-name="$runtime") $(gcc -print-file-name=libstdc++.so)"
        PYTHONPATH="$target" PYTHONDONTWRITEBYTECODE=1 "${options[@]}")
    "${run[@]}" python3 -c "import sys, tavok; sys.exit(not tavok.__file__.startswith('$target'))" || {
        echo "the sanitized module is not the one imported"
        return 1
    }
    "${run[@]}" python3 "$@"
}

sanitized_pytest() {
    local target=$work/sanitized-module
    install_sanitized_module "$target" TAVOK_SANITIZE || return 1
    # The C++ runtime is loaded with the sanitizer's so that exceptions thrown by the module are
    # seen by ASan's hooks. Python's own allocations at exit are not leaks of ours, so leak
    # checking is off here (it stays on for the C++ tests). PYTHONMALLOC=malloc lets ASan see
    # every object. An allocation that cannot be had returns nothing, so that it becomes
    # MemoryError as without ASan. The browser, the documentation's examples and the type check
    # reach the module only through calls that the other tests make.
    run_sanitized_python "$target" libasan.so PYTHONMALLOC=malloc \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 -- \
        -m pytest -q -p no:cacheprovider tests \
        --ignore=tests/test_view.py --ignore=tests/test_examples.py --ignore=tests/test_typing.py
}

# The interpreter is not instrumented, so only the module's own memory accesses are watched:
# its threads against each other and against the Python threads calling it at once.
thread_sanitized_pytest() {
    local target=$work/thread-sanitized-module
    install_sanitized_module "$target" TAVOK_SANITIZE_THREAD || return 1
    run_sanitized_python "$target" libtsan.so TSAN_OPTIONS=halt_on_error=1:exitcode=66 -- \
        -m pytest -q -p no:cacheprovider tests/test_threads.py
}

# Replays a target's kept regressions, then fuzzes it from a copy of its corpus. Arguments: the
# target's name, then the command that runs it (libFuzzer's options follow). FUZZ_BUILD names
# a second build of the same target, whose corpus and findings are kept apart; FUZZ_SEEDS a
# folder to start from instead of the target's seeds.
fuzz_target() {
    local target=$1 run=$1${FUZZ_BUILD:+-$FUZZ_BUILD}
    shift
    local corpus=$work/corpus-$run artifacts=$work/findings-$run found=0 max_len seeds=$target
    case $target in
        block_file) max_len=200000 ;;  # room for blocks per block in the hundreds
        block_file_path) max_len=200002 ;;
        # The in-memory reader, the lazy reader and the threads' target take block files too.
        block_bytes | lazy_block_file | block_file_threads) max_len=200000 seeds=block_file ;;
        compressed_block_file) max_len=200000 ;;
        saved_index) max_len=8192 ;;  # the indexes of its small file take at most 2 KiB
        python_api) max_len=1100000 ;;
        *) max_len=1024 ;;
    esac
    local options=(-max_len="$max_len" -rss_limit_mb=4096 -timeout=20)
    [ "$target" = construction ] || options+=(-dict="$repo/fuzz/block_file.dict")
    rm -rf "$corpus" "$artifacts"
    mkdir -p "$corpus" "$artifacts"
    local from=${FUZZ_SEEDS:-}
    [ -d "$from" ] || from=$repo/fuzz/corpus/$seeds
    cp "$from/"* "$corpus/"
    local regressions=("$repo/fuzz/regressions/$target/"*)
    if [ -e "${regressions[0]}" ]; then
        "$@" "${options[@]}" "${regressions[@]}" >"$artifacts.replay.log" 2>&1 ||
            { tail -40 "$artifacts.replay.log"; found=1; }
    fi
    "$@" "${options[@]}" -max_total_time="$fuzz_seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" >"$artifacts.log" 2>&1 || found=1
    grep -E '^(stat::number_of_executed_units|Done)' "$artifacts.log" | sed "s/^/$run: /"
    if [ "$found" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
        tail -40 "$artifacts.log"
        echo "$run: findings kept in $artifacts"
        return 1
    fi
}

fuzz() {
    configure_and_build fuzzers "$work/fuzz" || return 1
    local status=0 target
    for target in block_file block_file_path construction block_bytes lazy_block_file block_file_threads \
        compressed_block_file saved_index; do
        fuzz_target "$target" "$work/fuzz/${target}_fuzzer" || status=1
    done
    return $status
}

# The threads' target again, where ThreadSanitizer watches the threads it starts: first on every
# input that the fuzzing above kept, then on mutations of them. Its coverage counts only the
# target's entry (fuzz/thread_coverage.txt), too little to choose inputs by, so every seed is
# kept and lengths are left free.
thread_fuzz() {
    configure_and_build fuzzers-thread "$work/fuzz-thread" || return 1
    FUZZ_BUILD=thread FUZZ_SEEDS=$work/corpus-block_file_threads fuzz_target block_file_threads \
        env TSAN_OPTIONS=halt_on_error=1 "$work/fuzz-thread/block_file_threads_fuzzer" -keep_seed=1 -len_control=0
}

# The module built with AddressSanitizer and libFuzzer's coverage, run under atheris, whose
# library brings both runtimes. The interpreter's own objects alive at exit are not leaks.
python_fuzz() {
    local target=$work/atheris-module
    CMAKE_BUILD_PARALLEL_LEVEL=$jobs bash scripts/build-atheris-module.sh "$target" || return 1
    local runtime
    runtime="$(python3 -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
    fuzz_target python_api env LD_PRELOAD="$runtime" PYTHONPATH="$target" PYTHONDONTWRITEBYTECODE=1 \
        ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 python3 "$repo/fuzz/python_api_fuzzer.py"
}

failed=()
run_stage() {  # name, then the function that runs it
    echo "== $1"
    if "$2"; then echo "== $1: ok"; else
        echo "== $1: FAILED"
        failed+=("$1")
    fi
}

install_tools || { echo "could not install the tools"; exit 1; }
run_stage "sanitized C++ tests" sanitized_core_tests
run_stage "thread-sanitized C++ tests" thread_sanitized_core_tests
run_stage "sanitized pytest" sanitized_pytest
run_stage "thread-sanitized pytest of threads" thread_sanitized_pytest
run_stage "fuzzing" fuzz
run_stage "thread-sanitized fuzzing" thread_fuzz
run_stage "Python fuzzing" python_fuzz

if [ ${#failed[@]} -ne 0 ]; then
    echo "check-core: failed: ${failed[*]}"
    [ -n "${TAVOK_CHECK_DIR:-}" ] || trap - EXIT  # keep the findings
    echo "builds and findings in $work"
    exit 1
fi
echo "check-core: all stages passed"
