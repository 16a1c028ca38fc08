"""How construction, rendering, saving and loading scale from one CPU to two, on real photos.

Two measurements, each a ratio of times taken in the same run:

1. An 8192 x 8192 mosaic of real photos built, rendered, saved and loaded on 1 CPU and on 2 (the
   process's affinity set as `taskset` sets it), at (4, 2, 0.0) and (8, 2, 0.05): the first call
   of a fresh process (memory fresh from the system) and the best of the calls repeated after it
   in the same process (memory that malloc kept), as speed-ups of 2 CPUs over 1.
2. A stream of twelve 1024 x 1024 real photos, each built and rendered: on 1 CPU and on 2, done
   by one Python thread (each call shares its work out) and by two (one call per thread). The
   speed-ups of 2 CPUs over 1 for both, and two threads against one on 2 CPUs, which must not
   be slower: calls side by side share the CPUs instead of each starting threads for all.

With --baseline DIR (another build of the module, for instance main's installed with
`pip install --target DIR`), the one-CPU times of this build over the baseline's (below 1 is
faster).

    python bench/bench_threads.py [--side 8192] [--repeat 3] [--runs 2] [--baseline DIR]

The photos are those that scikit-image ships (the `bench` extra installs it).
"""

import argparse
import json
import os
import tempfile
import threading

import numpy as np
from bench_core import best_time
from fresh_process import run_worker
from real_photos import photo_mosaic, photo_tiles

SETTINGS = ((4, 2, 0.0), (8, 2, 0.05))
OPERATIONS = ("build", "to_numpy", "save", "load")
STREAM_TILES = 12


def scratch_directory():
    """Files in memory where possible: the figures are about the work, not the disk."""
    return "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def pin_to(cpus):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])


def measure_operations(image_path, settings, repeat):
    """Each operation's first time in this process, then its best of repeat more."""
    import tavok

    image = np.load(image_path)
    with tempfile.TemporaryDirectory(dir=scratch_directory()) as directory:
        path = os.path.join(directory, "tree.bim")
        trees = []
        calls = {
            "build": lambda: tavok.bim(image, *settings),
            "to_numpy": lambda: trees[0].to_numpy(),
            "save": lambda: trees[0].save(path),
            "load": lambda: tavok.load(path),
        }
        first = {}
        for operation in OPERATIONS:
            first[operation] = best_time(calls[operation], 1)
            if operation == "build":
                trees.append(calls["build"]())
        repeated = {operation: best_time(calls[operation], repeat) for operation in OPERATIONS}
    return {"first": first, "repeated": repeated}


def measure_stream(repeat):
    """Best times of the stream done by one thread and by two."""
    import tavok

    tiles = photo_tiles(STREAM_TILES)

    def work(share):
        for tile in share:
            tavok.bim(tile, *SETTINGS[0]).to_numpy()

    def two_threads():
        threads = [threading.Thread(target=work, args=(tiles[k::2],)) for k in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    one = two = float("inf")
    for _ in range(repeat):  # interleaved, so that load from elsewhere hits both alike
        one = min(one, best_time(lambda: work(tiles), 1))
        two = min(two, best_time(two_threads, 1))
    return {"one thread": one, "two threads": two}


def best_of_runs(runs, job):
    """The best of each figure over runs fresh processes of job (module directory, cpus, arguments...)."""
    best = {}
    for _ in range(runs):
        module_directory, *arguments = job
        for kind, times in run_worker(__file__, module_directory, arguments).items():
            if isinstance(times, dict):
                for key, seconds in times.items():
                    best.setdefault(kind, {})[key] = min(best.get(kind, {}).get(key, float("inf")), seconds)
            else:
                best[kind] = min(best.get(kind, float("inf")), times)
    return best


def print_operations(module, image_path, side, repeat, runs, baseline):
    print(f"1. {side}^2 mosaic of real photos: seconds on 1 CPU -> 2 CPUs, speed-up")
    print(f"   {'settings':14} {'operation':9} {'first call of a process':>32} {'repeated calls':>32}")
    one_cpu = {}
    for settings in SETTINGS:
        job = (image_path, list(settings), repeat)
        one, two = (
            best_of_runs(runs, (module, 1, "operations", *job)),
            best_of_runs(runs, (module, 2, "operations", *job)),
        )
        one_cpu[settings] = one
        for operation in OPERATIONS:
            cells = "".join(
                f"{one[kind][operation]:>10.3f} -> {two[kind][operation]:.3f} {one[kind][operation] / two[kind][operation]:>5.2f}x"
                for kind in ("first", "repeated")
            )
            print(f"   {settings!s:14} {operation:9} {cells}")
    if baseline:
        print(f"\n   one-CPU time of this build over the baseline's ({baseline}), repeated calls")
        for settings in SETTINGS:
            theirs = best_of_runs(runs, (baseline, 1, "operations", image_path, list(settings), repeat))
            mine = one_cpu[settings]
            cells = "  ".join(
                f"{op} {mine['repeated'][op] / theirs['repeated'][op]:.2f}" for op in OPERATIONS
            )
            print(f"   {settings!s:14} {cells}")


def print_stream(module, repeat, runs):
    print(
        f"\n2. A stream of {STREAM_TILES} 1024^2 real photos, built and rendered at {SETTINGS[0]}: best seconds"
    )
    one, two = (
        best_of_runs(runs, (module, 1, "stream", repeat)),
        best_of_runs(runs, (module, 2, "stream", repeat)),
    )
    for way in ("one thread", "two threads"):
        print(f"   {way:12} 1 CPU {one[way]:.3f}, 2 CPUs {two[way]:.3f}: {one[way] / two[way]:.2f}x")
    print(f"   on 2 CPUs, two threads against one: {two['one thread'] / two['two threads']:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=8192)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--runs", type=int, default=2, help="fresh processes per figure")
    parser.add_argument("--baseline", help="directory holding another build of the module")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        cpus, kind, *rest = json.loads(arguments.worker)
        pin_to(cpus)
        print(json.dumps(measure_operations(*rest) if kind == "operations" else measure_stream(*rest)))
        return

    import tavok

    module = os.path.dirname(os.path.abspath(tavok.__file__))
    print(
        f"CPUs in the affinity mask: {len(os.sched_getaffinity(0))}; load average before: {os.getloadavg()[0]:.2f}"
    )
    with tempfile.TemporaryDirectory(dir=scratch_directory()) as directory:
        image_path = os.path.join(directory, "mosaic.npy")
        np.save(image_path, photo_mosaic(arguments.side))
        print_operations(
            module, image_path, arguments.side, arguments.repeat, arguments.runs, arguments.baseline
        )
    print_stream(module, arguments.repeat, arguments.runs)
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
