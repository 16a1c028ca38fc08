"""What the toolkit's work runs on: this process's CPUs, a concurrent.futures executor or a Dask
cluster's client."""

from __future__ import annotations

import os
import sys
from concurrent.futures import Executor
from typing import Any


def available_cpus() -> int:
    """The CPUs this process may run on (its affinity mask where the system has one)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity masks on this system
        return os.cpu_count() or 1


def is_dask_client(executor: object) -> bool:
    distributed = sys.modules.get("distributed")
    return distributed is not None and isinstance(executor, distributed.Client)


def check_executor(executor: object) -> None:
    """TypeError unless ``executor`` is a concurrent.futures.Executor or a Dask client."""
    if not (is_dask_client(executor) or isinstance(executor, Executor)):
        raise TypeError(
            f"executor must be a concurrent.futures.Executor or a dask.distributed.Client, not {type(executor).__name__}"
        )


def executor_workers(executor: Any) -> int:
    """How many tasks the executor runs at once, as far as it tells; this process's CPUs when it
    does not."""
    if is_dask_client(executor):
        workers = executor.scheduler_info().get("workers", {})
        return max(1, sum(int(worker.get("nthreads", 1)) for worker in workers.values()))
    return int(getattr(executor, "_max_workers", 0)) or available_cpus()
