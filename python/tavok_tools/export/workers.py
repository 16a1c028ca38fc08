"""How many pyramid tasks run at once: every CPU, or the executor's workers, as far as the memory
budget allows."""

from __future__ import annotations

from typing import Any, Tuple

from tavok_tools.export.image_windows import ImageWindows
from tavok_tools.large.executors import available_cpus, builds_here, check_executor, executor_workers

DEFAULT_MEMORY_BUDGET = 256 << 20
# A task holds its window, its first level's sums (as large again, in 32 bits) and what its
# store's compressor and the levels above take: about three times its window.
_TASK_WINDOWS = 3


def task_workers(
    image: ImageWindows, task_side: int, threads: int, executor: Any, memory_budget: int
) -> Tuple[int, int]:
    """(workers, tasks in flight) for tasks of side ``task_side``: ``threads`` threads (every CPU
    for 0) or the executor's workers, fewer when their tasks would not fit ``memory_budget``
    (in each process of an executor of other processes)."""
    if threads < 0:
        raise ValueError(f"threads must be 0 (every CPU) or more, got {threads}")
    if executor is not None:
        check_executor(executor)
        if not builds_here(executor) and not image.travels:
            raise TypeError(
                "a tree in memory cannot be read by an executor's other processes: save it and pass the block file"
            )
    task_bytes = _TASK_WINDOWS * task_side * task_side * image.channels
    fitting = max(1, memory_budget // task_bytes)
    if executor is None:
        workers = min(threads or available_cpus(), fitting)
        return workers, 2 * workers
    workers = executor_workers(executor)
    return workers, 2 * (workers if not builds_here(executor) else min(workers, fitting))
