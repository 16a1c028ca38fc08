"""A freed tree gives its memory back to the system, but for the runs that wait for the next
tree (256 MiB at most), however many threads built it."""

import pytest
from memory_limits import UNDER_ASAN
from test_file_io import run_python

CACHED_RUN_MIB = 256
# The interpreter's own growth over the rounds, the helpers' stacks and scratch: seen 3 to 9 MiB.
MARGIN_MIB = 48


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer pads and quarantines memory")
@pytest.mark.parametrize("threads", [2, 8])
def test_resident_memory_after_a_tree_is_freed_stays_within_the_run_cache(threads):
    # One pixel per block: hundreds of thousands of small runs of records and pixels, which the
    # heaps of the helpers that built them would otherwise keep (770 to 1270 MiB seen).
    result = run_python(
        f"""
        import numpy as np
        from tavok_tools import _native
        def resident_mib():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) / 1024 for line in status if line.startswith("VmRSS:"))
        image = np.random.default_rng(0).integers(0, 256, (6000, 6000, 3), dtype=np.uint8)
        start = resident_mib()
        held = []
        for _ in range(3):
            tree = _native.build(image, 1, 2, 0.0, threads={threads})
            del tree
            held.append(resident_mib() - start)
        print(max(held))
        """,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) <= CACHED_RUN_MIB + MARGIN_MIB, result.stdout
