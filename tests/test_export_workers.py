"""How many export tasks run at once: as many as the memory budget holds beside the sums that the
caller keeps of the levels above the tasks and the results that wait for it."""

import concurrent.futures

import numpy as np
import pytest

import tavok
from tavok_tools.export.image_windows import image_windows
from tavok_tools.export.pyramid import Pyramid
from tavok_tools.export.workers import _TASK_WINDOWS, task_workers

IMAGE = image_windows(tavok.bim(np.zeros((64, 64, 3), np.uint8), 4, 2, 0.0))
# Chunks of 8: tasks of 16 x 16 pixels, and the caller adds up levels 2 to 3 (or none above).
PYRAMIDS = [Pyramid(64, 64, 8, 4, 1), Pyramid(64, 64, 8, 4, 3)]


def budget_for(pyramid, workers):
    task = _TASK_WINDOWS * pyramid.task_side**2 * 3
    return workers * task + pyramid.caller_bytes(3, 2 * workers)


@pytest.mark.parametrize("pyramid", PYRAMIDS)
@pytest.mark.parametrize("workers", [1, 3])
def test_the_budget_holds_the_tasks_and_the_callers_sums(pyramid, workers):
    budget = budget_for(pyramid, workers)
    assert task_workers(IMAGE, pyramid, 4, None, budget) == (workers, 2 * workers)
    if workers > 1:
        assert task_workers(IMAGE, pyramid, 4, None, budget - 1) == (workers - 1, 2 * (workers - 1))
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert task_workers(IMAGE, pyramid, 0, pool, budget)[1] == 2 * workers


def test_the_caller_holds_a_chunk_of_sums_per_level_above_the_tasks():
    below, top = PYRAMIDS
    # Levels 2 and 3 in 16 bits, and a task's 4 x 4 result in 16 bits for each that waits.
    assert below.caller_bytes(3, 5) == 2 * 8 * 8 * 3 * 2 + 5 * 4 * 4 * 3 * 2
    assert top.caller_bytes(3, 5) == 0


def test_one_worker_runs_whatever_the_budget():
    assert task_workers(IMAGE, PYRAMIDS[0], 4, None, 1) == (1, 2)
