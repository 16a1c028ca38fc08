"""Caps on the memory of a child process that hold under AddressSanitizer too. There the address
space holds the sanitizer's shadow, so a cap on it would stop the sanitizer itself: each
allocation is capped instead, and one past the cap fails as it would without the sanitizer."""

import os
import resource

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def capped_environment(megabytes):
    """The environment for a child whose allocations the sanitizer caps (a copy of this one
    without the sanitizer)."""
    environment = dict(os.environ)
    if UNDER_ASAN:
        environment["ASAN_OPTIONS"] = (
            environment.get("ASAN_OPTIONS", "")
            + f":max_allocation_size_mb={megabytes}:allocator_may_return_null=1"
        )
    return environment


def address_space_cap(megabytes):
    """A preexec_fn that caps the child's address space, or None under the sanitizer."""
    if UNDER_ASAN:
        return None

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))

    return limit
