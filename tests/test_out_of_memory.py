"""Calls that run out of memory raise MemoryError and leave the process usable, whichever of
their threads ran out first."""

import resource

import pytest
from memory_limits import UNDER_ASAN, capped_environment
from test_file_io import run_python

MEGABYTES = 400


def _cap():
    # All the CPUs stay: on a machine of several, helper threads run out of memory beside the caller.
    resource.setrlimit(resource.RLIMIT_AS, (MEGABYTES << 20, MEGABYTES << 20))


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer keeps its own shadow in the address space")
def test_calls_out_of_memory_raise_memory_error_and_the_next_call_works(tmp_path):
    # A helper's first throw used to allocate the C++ runtime's thread-local state and, out of
    # memory, end the process: "cannot allocate memory for thread-local data: ABORT".
    result = run_python(
        """
        import numpy as np, tavok, tavok_tools
        from tavok_tools import _native
        image = np.random.default_rng(0).integers(0, 256, (6000, 6000, 3), dtype=np.uint8)
        calls = {
            "tavok.bim": lambda: tavok.bim(image, 4, 2, 0.1),
            "build on 8 threads": lambda: _native.build(image, 1, 2, 0.0, threads=8),
            "encode_large": lambda: tavok_tools.encode_large(image, "large.bim", 1, 2, 0.0, piece_side=2048),
        }
        for name, call in calls.items():
            try:
                call()
                print(name, "fitted")
            except MemoryError:
                print(name, "MemoryError")
        print("then", tavok.bim(image[:300, :300], 4, 2, 0.1).resolution())
        """,
        timeout=300,
        cwd=tmp_path,
        env=capped_environment(MEGABYTES),
        preexec_fn=_cap,
    )
    assert result.returncode == 0, result.stderr
    assert list(tmp_path.iterdir()) == []  # the encode that failed left nothing
    assert result.stdout.splitlines() == [
        "tavok.bim MemoryError",
        "build on 8 threads MemoryError",
        "encode_large MemoryError",
        "then 512",
    ], result.stdout + result.stderr
