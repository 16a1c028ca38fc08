"""What the toolkit's work runs on: this process's CPUs, a concurrent.futures executor or a Dask
cluster's client; and tasks run there whose results are taken in order."""

from __future__ import annotations

import collections
import os
import sys
import threading
from concurrent.futures import Executor, ThreadPoolExecutor
from typing import Any, Callable, Deque, Generator, Iterable, Tuple, TypeVar

T = TypeVar("T")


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


def builds_here(executor: Any) -> bool:
    """Whether tasks run in this process: on its own threads, or on a thread pool's."""
    return executor is None or isinstance(executor, ThreadPoolExecutor)


def tasks_per_worker(executor: Any) -> int:
    """The most tasks that one worker process of the executor runs at once."""
    if is_dask_client(executor):
        workers = executor.scheduler_info().get("workers", {})
        return max([int(worker.get("nthreads", 1)) for worker in workers.values()], default=1)
    return 1


def _submitter(function: Callable[..., T], executor: Any) -> Callable[..., Any]:
    if is_dask_client(executor):
        # pure=False: the arguments need no hashing, and a task run again runs again.
        return lambda *arguments: executor.submit(function, *arguments, pure=False)
    return lambda *arguments: _submit_here(executor, function, arguments)


def _submit_here(pool: ThreadPoolExecutor, function: Callable[..., T], arguments: Tuple[Any, ...]) -> Any:
    """Submits to a pool of this process, whose new threads need memory for their stacks: a
    pool that cannot start one is out of memory, as a call of the tree's would say."""
    try:
        return pool.submit(function, *arguments)
    except RuntimeError as error:
        if "can't start new thread" not in str(error):
            raise
        raise MemoryError(f"out of memory for a thread of the pieces: {error}") from None


def _pool_of_started_threads(workers: int) -> ThreadPoolExecutor:
    """A pool of this process with all its threads started. A pool starts a thread when a task
    finds none idle, and a thread that runs out of memory as it starts leaves the one that
    started it waiting forever (in ``Thread.start``): they start here, before the tasks take
    memory, each held by a task until all have started."""
    pool = ThreadPoolExecutor(workers, thread_name_prefix="tavok")
    started = threading.Event()
    try:
        for _ in range(workers):
            _submit_here(pool, started.wait, ())
    except BaseException:
        started.set()
        pool.shutdown(wait=True)
        raise
    started.set()
    return pool


def in_order(
    function: Callable[..., T],
    tasks: Iterable[Tuple[Any, ...]],
    executor: Any,
    workers: int,
    in_flight: int,
) -> Generator[T, None, None]:
    """``function(*task)`` for each task, in order, run on ``executor`` or, when it is None, on
    ``workers`` threads of this process. At most ``in_flight`` tasks are submitted and not yet
    taken, so results wait in bounded number; tasks are submitted as earlier results are taken.
    Closing the generator early cancels the tasks not yet run and waits for this process's
    threads."""
    pool = _pool_of_started_threads(workers) if executor is None else None
    submit = _submitter(function, executor if pool is None else pool)
    pending: Deque[Any] = collections.deque()
    upcoming = iter(tasks)
    try:
        for task in upcoming:
            pending.append(submit(*task))
            if len(pending) == in_flight:
                break
        while pending:
            result = pending.popleft().result()
            following = next(upcoming, None)
            if following is not None:
                pending.append(submit(*following))
            yield result
    finally:
        for future in pending:
            future.cancel()
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
