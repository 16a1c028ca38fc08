"""Caps on the memory of a child process that hold under AddressSanitizer too. There the address
space holds the sanitizer's shadow, so a cap on it would stop the sanitizer itself: each
allocation is capped instead, and one past the cap fails as it would without the sanitizer."""

import os
import resource
import subprocess

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def capped_environment(megabytes):
    """The environment for a child whose memory is capped: NumPy's OpenBLAS on one thread, the C
    library's heaps shared, and under the sanitizer each allocation capped."""
    # OpenBLAS sets aside a buffer for each of its threads, one per CPU, as NumPy is imported,
    # and the C library 64 MiB of address space for the heap of each thread that allocates, up
    # to eight per CPU: on a machine of many CPUs those alone would exceed a cap on the address
    # space meant for tavok's own memory. They share one heap, as `ulimit -v` users set them to.
    environment = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "MALLOC_ARENA_MAX": "1"}
    if UNDER_ASAN:
        environment["ASAN_OPTIONS"] = (
            environment.get("ASAN_OPTIONS", "")
            + f":max_allocation_size_mb={megabytes}:allocator_may_return_null=1"
        )
    return environment


# The CPUs a capped child may run on. The C library sets aside 64 MiB of address space for the
# heap of each thread that allocates, so under a cap on the address space the threads a call
# starts, one per CPU, would count against the cap as much as the memory the test is about: on
# a machine of many CPUs alone they would exceed it.
CAPPED_CPUS = 2


def address_space_cap(megabytes):
    """A preexec_fn that caps the child's address space, on at most CAPPED_CPUS of this process's
    CPUs; None under the sanitizer."""
    if UNDER_ASAN:
        return None

    def limit():
        cpus = sorted(os.sched_getaffinity(0))[:CAPPED_CPUS]
        os.sched_setaffinity(0, cpus)
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))

    return limit


def run_capped(command, megabytes, cwd=None, timeout=120):
    """Runs command (a list) with its memory capped at megabytes; the completed process, its
    output as text."""
    return subprocess.run(
        command,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        env=capped_environment(megabytes),
        preexec_fn=address_space_cap(megabytes),
    )
