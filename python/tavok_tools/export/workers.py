"""How many pyramid tasks run at once: every CPU, or the executor's workers, as far as the memory
budget allows."""

from __future__ import annotations

from typing import Any, Tuple

from tavok_tools.export.image_windows import ImageWindows
from tavok_tools.export.pyramid import Pyramid
from tavok_tools.large.executors import available_cpus, builds_here, check_executor, executor_workers

DEFAULT_MEMORY_BUDGET = 256 << 20
# A task holds a chunk of level 0, a chunk of its level's sums (in 16 bits, twice as large) and
# their pixels, and what its store's compressor takes; the C library's heaps keep more, which
# each worker's threads touch in turn: measured at about twice its square's pixels, reckoned at
# three times.
_TASK_WINDOWS = 3


def task_workers(
    image: ImageWindows, pyramid: Pyramid, threads: int, executor: Any, memory_budget: int
) -> Tuple[int, int]:
    """(workers, tasks in flight) for the tasks of ``pyramid``: ``threads`` threads (every CPU
    for 0) or the executor's workers, fewer when their tasks would not fit ``memory_budget``
    (in each process of an executor of other processes; in this process, beside what the caller
    holds of the levels above the tasks)."""
    if threads < 0:
        raise ValueError(f"threads must be 0 (every CPU) or more, got {threads}")
    if executor is not None:
        check_executor(executor)
        if not builds_here(executor) and not image.travels:
            raise TypeError(
                "a tree in memory cannot be read by an executor's other processes: save it and pass the block file"
            )
    task_bytes = _TASK_WINDOWS * pyramid.task_side * pyramid.task_side * image.channels
    if not builds_here(executor):
        workers = executor_workers(executor)
        return workers, 2 * workers
    workers = (threads or available_cpus()) if executor is None else executor_workers(executor)
    # Fewer workers until their tasks fit beside the caller's sums and their waiting results.
    while (
        workers > 1
        and workers * task_bytes + pyramid.caller_bytes(image.channels, 2 * workers) > memory_budget
    ):
        workers -= 1
    return workers, 2 * workers
