"""Calls that run out of memory raise MemoryError and leave the process usable, whichever of
their threads ran out first."""

import os
import re
import threading

import numpy as np
import pytest
from memory_limits import UNDER_ASAN, capped_environment
from test_file_io import run_python

import tavok
import tavok_tools
from tavok_tools import _native
from tavok_tools.large.executors import in_order

# The cap leaves this much address space above what the process holds once its image is made:
# less than any of the calls below needs (tavok.bim over 200 MiB), more than the last call.
HEADROOM_MEGABYTES = 120
# Helper threads run out of memory beside the caller. Each has a stack, which the cap counts:
# on more CPUs than these, the helpers alone would hold what the next call needs. The large
# encode's pieces go to two Python threads, whose stacks take 8 MiB each: a Python thread that
# finds no memory as it starts leaves the thread that started it waiting forever.
CPUS = 8


def _on_at_most_cpus():
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:CPUS])


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps its own shadow in the address space")
def test_calls_out_of_memory_raise_memory_error_and_the_next_call_works(tmp_path):
    # A helper's first throw used to allocate the C++ runtime's thread-local state and, out of
    # memory, end the process: "cannot allocate memory for thread-local data: ABORT".
    result = run_python(
        """
        import resource, numpy as np, tavok, tavok_tools
        from tavok_tools import _native
        image = np.random.default_rng(0).integers(0, 256, (6000, 6000, 3), dtype=np.uint8)
        with open("/proc/self/statm") as statm:
            held = int(statm.read().split()[0]) * resource.getpagesize()
        cap = held + (%d << 20)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        calls = {
            "tavok.bim": lambda: tavok.bim(image, 4, 2, 0.1),
            "build on 8 threads": lambda: _native.build(image, 1, 2, 0.0, threads=8),
            "encode_large": lambda: tavok_tools.encode_large(
                image, "large.bim", 1, 2, 0.0, piece_side=2048, threads=2
            ),
        }
        for name, call in calls.items():
            try:
                call()
                print(name, "fitted")
            except MemoryError:
                print(name, "MemoryError")
        print("then", tavok.bim(image[:300, :300], 4, 2, 0.1).resolution())
        """
        % HEADROOM_MEGABYTES,
        timeout=300,
        cwd=tmp_path,
        env=capped_environment(HEADROOM_MEGABYTES),
        preexec_fn=_on_at_most_cpus,
    )
    assert result.returncode == 0, result.stderr
    assert list(tmp_path.iterdir()) == []  # the encode that failed left nothing
    assert result.stdout.splitlines() == [
        "tavok.bim MemoryError",
        "build on 8 threads MemoryError",
        "encode_large MemoryError",
        "then 512",
    ], result.stdout + result.stderr


def test_the_threads_of_the_pieces_start_before_the_first_piece():
    # A thread started later, while pieces hold memory, may find none for itself as it starts.
    def pool_threads(_):
        return sorted(thread.name for thread in threading.enumerate() if thread.name.startswith("tavok_"))

    seen = list(in_order(pool_threads, [(piece,) for piece in range(4)], None, workers=3, in_flight=1))
    assert seen == [["tavok_0", "tavok_1", "tavok_2"]] * 4


def _without_memory(*args, **kwargs):
    raise MemoryError("std::bad_alloc")


@pytest.mark.parametrize(
    "native, call, message",
    [
        (
            "build",
            lambda path: tavok_tools.encode(np.zeros((12, 20, 3), np.uint8)),
            "out of memory while building the tree of a 20x12x3 image (std::bad_alloc): "
            "encode_large builds it piece by piece in bounded memory",
        ),
        (
            "load",
            tavok_tools.load,
            "out of memory while loading the tree of {path} (std::bad_alloc): "
            "open_block_file reads its windows and overviews without loading it",
        ),
        (
            "load_block_file",
            tavok_tools.load_block_file,
            "out of memory while loading the tree of {path} (std::bad_alloc): "
            "open_block_file reads its windows and overviews without loading it",
        ),
    ],
)
def test_the_native_code_out_of_memory_says_what_ran_out_and_what_to_do(
    tmp_path, monkeypatch, native, call, message
):
    path = tmp_path / "small.bim"
    tavok.bim(np.zeros((4, 4, 3), np.uint8), 2).save(str(path))
    monkeypatch.setattr(_native, native, _without_memory)
    with pytest.raises(MemoryError, match=re.escape(message.format(path=path))):
        call(path)
