"""How construction, rendering, saving and loading scale from one CPU to eight, on real photos.

Two measurements, each a ratio of times taken in the same run:

1. An 8192 x 8192 mosaic of real photos built, rendered, saved and loaded on 1, 2, 4 and 8 CPUs
   (the process's affinity set as `taskset` sets it), at (4, 2, 0.0) and (8, 2, 0.05): the first
   call of a fresh process (memory fresh from the system) and the best of the calls repeated after
   it in the same process (memory kept from the call before), as speed-ups over 1 CPU, the median
   of --runs fresh processes. Beside them, in the same processes, what the machine itself gains:
   NumPy copying the image into memory already touched, on as many threads as CPUs, and the saved
   file read out of the page cache with pread on as many threads.
2. A stream of 1024 x 1024 real photos, each built and rendered, done by one Python thread (each
   call shares its work out) and by as many threads as CPUs (one call per thread): speed-ups over
   1 CPU, and the CPU time the stream took over its CPU time on 1 CPU (helpers that spin while
   idle show there).

With --baseline DIR (another build of the module, for instance main's installed with
`pip install --target DIR`), the one-CPU times of this build over the baseline's (below 1 is
faster).

    python bench/bench_threads.py [--cpus 1,2,4,8] [--side 8192] [--repeat 3] [--runs 3] [--baseline DIR]

The photos are those that scikit-image ships (the `bench` extra installs it).
"""

import argparse
import json
import os
import resource
import statistics
import tempfile
import threading
import time

import numpy as np
from bench_core import best_time
from fresh_process import run_worker
from real_photos import photo_mosaic, photo_tiles

SETTINGS = ((4, 2, 0.0), (8, 2, 0.05))
OPERATIONS = ("build", "to_numpy", "save", "load")
REFERENCES = ("copy", "pread")
STREAM_TILES = 16


def scratch_directory():
    """Files in memory where possible: the figures are about the work, not the disk."""
    return "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def pin_to(cpus):
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])


def on_threads(count, work):
    """Runs work(k) for k below count, each on a Python thread of its own (NumPy's copies and
    os.preadv let go of the interpreter lock)."""
    threads = [threading.Thread(target=work, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def measure_references(image, path, repeat):
    """The best times of the N-thread copy of the image and the N-thread pread of the file."""
    count = len(os.sched_getaffinity(0))
    rows = np.linspace(0, image.shape[0], count + 1).astype(int)
    copy = np.empty_like(image)
    size = os.path.getsize(path)
    bounds = np.linspace(0, size, count + 1).astype(int)
    into = bytearray(size)
    view = memoryview(into)
    descriptor = os.open(path, os.O_RDONLY)
    try:

        def copy_part(k):
            np.copyto(copy[rows[k] : rows[k + 1]], image[rows[k] : rows[k + 1]])

        def read_part(k):
            offset = bounds[k]
            while offset < bounds[k + 1]:
                offset += os.preadv(descriptor, [view[offset : bounds[k + 1]]], offset)

        return {
            "copy": best_time(lambda: on_threads(count, copy_part), repeat + 1),
            "pread": best_time(lambda: on_threads(count, read_part), repeat + 1),
        }
    finally:
        os.close(descriptor)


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
        repeated.update(measure_references(image, path, repeat))
    return {"first": first, "repeated": repeated}


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure_stream(repeat):
    """Best wall times of the stream done by one thread and by as many as CPUs, each with the
    CPU time of that best run."""
    import tavok

    tiles = photo_tiles(STREAM_TILES)
    count = len(os.sched_getaffinity(0))

    def work(share):
        for tile in share:
            tavok.bim(tile, *SETTINGS[0]).to_numpy()

    ways = {
        "one thread": lambda: work(tiles),
        "a thread per CPU": lambda: on_threads(count, lambda k: work(tiles[k::count])),
    }
    best = {way: (float("inf"), 0.0) for way in ways}
    for _ in range(repeat + 1):  # interleaved, so that load from elsewhere hits both alike
        for way, run in ways.items():
            start, cpu = time.perf_counter(), cpu_seconds()
            run()
            seconds = time.perf_counter() - start
            best[way] = min(best[way], (seconds, cpu_seconds() - cpu))
    return {way: seconds for way, (seconds, _) in best.items()} | {
        f"{way} CPU": cpu for way, (_, cpu) in best.items()
    }


def median_of_runs(runs, job):
    """The median of each figure over runs fresh processes of job (module directory, cpus, arguments...)."""
    samples = {}
    for _ in range(runs):
        module_directory, *arguments = job
        for kind, times in run_worker(__file__, module_directory, arguments).items():
            if isinstance(times, dict):
                for key, seconds in times.items():
                    samples.setdefault((kind, key), []).append(seconds)
            else:
                samples.setdefault((kind, None), []).append(times)
    median = {}
    for (kind, key), values in samples.items():
        if key is None:
            median[kind] = statistics.median(values)
        else:
            median.setdefault(kind, {})[key] = statistics.median(values)
    return median


def print_operations(module, image_path, side, cpu_counts, repeat, runs, baseline):
    print(
        f"1. {side}^2 mosaic of real photos: seconds on 1 CPU, speed-up on more (median of {runs} processes)"
    )
    heading = " ".join(f"{f'{n} CPUs':>7}" for n in cpu_counts[1:])
    print(
        f"   {'settings':14} {'operation':9} {'first: 1 CPU':>12} {heading}   {'repeated: 1 CPU':>15} {heading}"
    )
    one_cpu = {}
    for settings in SETTINGS:
        job = (image_path, list(settings), repeat)
        figures = {n: median_of_runs(runs, (module, n, "operations", *job)) for n in cpu_counts}
        one = figures[cpu_counts[0]]
        one_cpu[settings] = one
        for operation in OPERATIONS + REFERENCES:
            cells = []
            for kind in ("first", "repeated"):
                if operation not in one[kind]:
                    cells.append(" " * (13 + 8 * len(cpu_counts[1:])))
                    continue
                gains = " ".join(
                    f"{one[kind][operation] / figures[n][kind][operation]:>6.2f}x" for n in cpu_counts[1:]
                )
                cells.append(f"{one[kind][operation]:>12.3f} {gains}")
            print(f"   {settings!s:14} {operation:9} {cells[0]}   {cells[1]:>{16 + 8 * len(cpu_counts[1:])}}")
    if baseline:
        print(f"\n   one-CPU time of this build over the baseline's ({baseline}), repeated calls")
        for settings in SETTINGS:
            theirs = median_of_runs(
                runs, (baseline, cpu_counts[0], "operations", image_path, list(settings), repeat)
            )
            mine = one_cpu[settings]
            cells = "  ".join(
                f"{op} {mine['repeated'][op] / theirs['repeated'][op]:.2f}" for op in OPERATIONS
            )
            print(f"   {settings!s:14} {cells}")


def print_stream(module, cpu_counts, repeat, runs):
    print(f"\n2. A stream of {STREAM_TILES} 1024^2 real photos, built and rendered at {SETTINGS[0]}")
    figures = {n: median_of_runs(runs, (module, n, "stream", repeat)) for n in cpu_counts}
    one = figures[cpu_counts[0]]
    for way in ("one thread", "a thread per CPU"):
        gains = "  ".join(
            f"{n} CPUs {one[way] / figures[n][way]:.2f}x (CPU time {figures[n][f'{way} CPU'] / one[f'{way} CPU']:.2f}x)"
            for n in cpu_counts[1:]
        )
        print(f"   {way:16} 1 CPU {one[way]:.3f} s; {gains}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpus", default="1,2,4,8", help="CPU counts, the first the reference")
    parser.add_argument("--side", type=int, default=8192)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--runs", type=int, default=3, help="fresh processes per figure")
    parser.add_argument("--baseline", help="directory holding another build of the module")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        cpus, kind, *rest = json.loads(arguments.worker)
        pin_to(cpus)
        print(json.dumps(measure_operations(*rest) if kind == "operations" else measure_stream(*rest)))
        return

    import tavok

    # scikit-image brings SciPy, whose OpenBLAS threads would spin beside the workers' own.
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    cpu_counts = [int(n) for n in arguments.cpus.split(",")]
    module = os.path.dirname(os.path.abspath(tavok.__file__))
    print(
        f"CPUs in the affinity mask: {len(os.sched_getaffinity(0))}; load average before: {os.getloadavg()[0]:.2f}"
    )
    with tempfile.TemporaryDirectory(dir=scratch_directory()) as directory:
        image_path = os.path.join(directory, "mosaic.npy")
        np.save(image_path, photo_mosaic(arguments.side))
        print_operations(
            module,
            image_path,
            arguments.side,
            cpu_counts,
            arguments.repeat,
            arguments.runs,
            arguments.baseline,
        )
    print_stream(module, cpu_counts, arguments.repeat, arguments.runs)
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
