"""How construction, rendering, saving and loading scale with threads and with CPUs.

Three measurements, each a ratio of best times taken side by side in one run:

1. Two Python threads each working on its own 4096 x 4096 photo-like image (build, then
   to_numpy) against one thread doing both images: the throughput the released interpreter lock
   gives. Once with every call capped at one thread of its own (the lock alone) and once as the
   tavok module calls (each call may also share its work out).
2. One 8192 x 8192 photo-like image built, rendered, saved and loaded on 1 CPU, 2 CPUs and every
   CPU of the affinity mask (the process's affinity is set as `taskset` sets it), as speed-ups
   over 1 CPU.
3. With --baseline DIR (another build of the module, for instance main's installed with
   `pip install --target DIR`): the same one-CPU figures, and a 512 x 512 image on every CPU,
   as this build's time over the baseline's (below 1 is faster).

    python bench/bench_threads.py [--side 8192] [--pair-side 4096] [--repeat 3] [--baseline DIR]

Every measurement runs in a fresh process so that the affinity and the module are its own.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from bench_core import best_time
from synthetic import photo_like

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = (4, 2, 0.05)  # pixels_per_block, blocks_per_block, color_threshold
OPERATIONS = ("build", "to_numpy", "save", "load")


def scratch_directory():
    """Files in memory where possible: the figures are about the work, not the disk."""
    return "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def measure_operations(image_path, cpus, repeat):
    """Best times of the four operations on one image, in this process, on the first cpus CPUs."""
    import tavok

    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    image = np.load(image_path)
    tree = tavok.bim(image, *SETTINGS)
    with tempfile.TemporaryDirectory(dir=scratch_directory()) as directory:
        path = os.path.join(directory, "tree.bim")
        tree.save(path)
        return {
            "build": best_time(lambda: tavok.bim(image, *SETTINGS), repeat),
            "to_numpy": best_time(tree.to_numpy, repeat),
            "save": best_time(lambda: tree.save(path), repeat),
            "load": best_time(lambda: tavok.load(path), repeat),
        }


def measure_pair(image_paths, capped, repeat):
    """(one thread doing both images, two threads doing one each), best times."""
    import threading

    import tavok
    from tavok_tools import _native as native

    images = [np.load(path) for path in image_paths]

    def work(image):
        if capped:
            native.render(native.build(image, *SETTINGS, threads=1), threads=1)
        else:
            tavok.bim(image, *SETTINGS).to_numpy()

    def one_thread():
        for image in images:
            work(image)

    def two_threads():
        threads = [threading.Thread(target=work, args=(image,)) for image in images]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    one = two = float("inf")
    for _ in range(repeat):  # interleaved, so that load from elsewhere hits both alike
        one = min(one, best_time(one_thread, 1))
        two = min(two, best_time(two_threads, 1))
    return {"one": one, "two": two}


def in_process(module_directory, *arguments):
    """Runs this file's worker mode in a fresh interpreter, importing tavok from module_directory."""
    environment = dict(os.environ)
    if arguments[0] == "operations":
        # Each call takes its large blocks fresh from the system, as the one call of a process
        # does: otherwise whether malloc happens to keep memory freed by the call before
        # decides a figure more than the call itself does. The pairs measure work repeated in
        # one process, where malloc keeps such memory, and are left to it.
        environment.setdefault("MALLOC_MMAP_THRESHOLD_", str(128 << 10))
    if module_directory:
        environment["PYTHONPATH"] = os.pathsep.join(
            filter(None, [module_directory, environment.get("PYTHONPATH")])
        )
    command = [sys.executable, os.path.abspath(__file__), "--worker", json.dumps(arguments)]
    output = subprocess.run(command, check=True, capture_output=True, text=True, env=environment).stdout
    return json.loads(output)


def side_by_side(runs, *jobs):
    """Runs each job (module directory, arguments) runs times in turn; the best time of each key."""
    best = [{} for _ in jobs]
    for _ in range(runs):
        for job, result in zip(jobs, best):
            for key, seconds in in_process(*job).items():
                result[key] = min(result.get(key, float("inf")), seconds)
    return best


def saved_image(directory, side, seed):
    path = os.path.join(directory, f"photo-{side}-{seed}.npy")
    np.save(path, photo_like(side, 3, seed))
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=8192)
    parser.add_argument("--pair-side", type=int, default=4096)
    parser.add_argument("--small-side", type=int, default=512)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--runs", type=int, default=2, help="fresh processes per figure")
    parser.add_argument("--baseline", help="directory holding another build of the module")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        kind, *rest = json.loads(arguments.worker)
        result = measure_operations(*rest) if kind == "operations" else measure_pair(*rest)
        print(json.dumps(result))
        return

    import tavok

    ours = os.path.dirname(os.path.abspath(tavok.__file__))
    all_cpus = len(os.sched_getaffinity(0))
    print(f"CPUs in the affinity mask: {all_cpus}; load average before: {os.getloadavg()[0]:.2f}")
    repeat, runs = arguments.repeat, arguments.runs
    with tempfile.TemporaryDirectory(dir=scratch_directory()) as directory:
        pair = [saved_image(directory, arguments.pair_side, seed) for seed in (1, 2)]
        print(
            f"\n1. Two Python threads, one {arguments.pair_side}^2 image each (build + to_numpy), "
            "throughput over one thread doing both"
        )
        for capped, label in ((True, "each call on one thread"), (False, "calls as tavok makes them")):
            (result,) = side_by_side(runs, (ours, "pair", pair, capped, repeat))
            print(
                f"   {label:28} one thread {result['one']:.3f} s, two threads {result['two']:.3f} s:"
                f" {result['one'] / result['two']:.2f}x"
            )

        large = saved_image(directory, arguments.side, 0)
        counts = sorted({1, min(2, all_cpus), all_cpus})
        print(f"\n2. One {arguments.side}^2 photo-like image, best seconds and speed-up over 1 CPU")
        results = side_by_side(runs, *[(ours, "operations", large, cpus, repeat) for cpus in counts])
        print("   " + "".join(f"{operation:>20}" for operation in OPERATIONS))
        for cpus, result in zip(counts, results):
            cells = "".join(
                f"{result[op]:>11.3f} s {results[0][op] / result[op]:>5.2f}x" for op in OPERATIONS
            )
            print(f"   {cpus:>2} CPU{'s' if cpus > 1 else ' '}{cells}")

        if arguments.baseline:
            small = saved_image(directory, arguments.small_side, 0)
            print(f"\n3. This build's time over the baseline's ({arguments.baseline})")
            for label, image, cpus in (
                (f"{arguments.side}^2 on 1 CPU", large, 1),
                (f"{arguments.small_side}^2 on {all_cpus} CPUs", small, all_cpus),
            ):
                mine, theirs = side_by_side(
                    runs,
                    (ours, "operations", image, cpus, repeat * 3),
                    (arguments.baseline, "operations", image, cpus, repeat * 3),
                )
                cells = "".join(f"{op} {mine[op] / theirs[op]:.2f}  " for op in OPERATIONS)
                print(f"   {label:22} {cells}")
    print(f"\nload average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
