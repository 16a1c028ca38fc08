"""Times the exact split mode against the spread rule at threshold 0 on photo-like images.

Each figure is a ratio of best times taken side by side in one run (exact over spread, below
1 the exact mode is faster), on one thread and on every CPU, for two pictures of about
4096 x 4096 x 3: the synthetic photo-like scene, and docs/sample.png (a real photograph)
tiled up to that size. The tree sizes show how far the two modes' trees differ.

With --baseline DIR (another build of the module, for instance main's installed with
`pip install --target DIR`), it also times the spread build of this module against the one in
DIR, each in fresh processes taken in turn, as this build's time over the baseline's.

    python bench/bench_exact.py [--side 4096] [--repeat 5] [--baseline DIR]
"""

import argparse
import json
import os
import tempfile

# NumPy's BLAS threads are of no use here and would take a core from the measurements.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from bench_core import best_time, ratio
from fresh_process import run_worker
from synthetic import photo_like

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "docs", "sample.png")
SHAPES = [(8, 2), (4, 2)]  # pixels_per_block, blocks_per_block


def tiled_sample(side):
    """The sample photograph repeated, mirrored every other time so that tiles meet smoothly."""
    from PIL import Image

    with Image.open(SAMPLE) as picture:
        tile = np.asarray(picture.convert("RGB"))
    pair = np.concatenate([tile, tile[::-1]], axis=0)
    pair = np.concatenate([pair, pair[:, ::-1]], axis=1)
    reps = (-(-side // pair.shape[0]), -(-side // pair.shape[1]), 1)
    return np.ascontiguousarray(np.tile(pair, reps)[:side, :side])


def pictures(side):
    yield "photo-like", photo_like(side, 3)
    try:
        yield "docs/sample.png tiled", tiled_sample(side)
    except ImportError:
        print("(Pillow is not installed: the tiled sample photograph is left out)")


def spread_build_seconds(image_path, repeat):
    """Worker: the best time of a spread build at threshold 0 on one thread, in this process."""
    from tavok_tools import _native as native

    image = np.load(image_path)
    return {
        f"{ppb}/{bpb}": best_time(lambda: native.build(image, ppb, bpb, 0.0, threads=1), repeat)
        for ppb, bpb in SHAPES
    }


def compare_with_baseline(baseline, image, repeat, runs):
    import tavok

    ours = os.path.dirname(os.path.abspath(tavok.__file__))
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "image.npy")
        np.save(path, image)
        mine, theirs = {}, {}
        for _ in range(runs):  # in turn, so that load from elsewhere hits both alike
            for module_directory, best in ((ours, mine), (baseline, theirs)):
                for key, seconds in run_worker(__file__, module_directory, [path, repeat]).items():
                    best[key] = min(best.get(key, float("inf")), seconds)
    for key in mine:
        print(
            f"   spread build, threshold 0, {key}, 1 thread: {mine[key] / theirs[key]:6.3f}"
            f"  ({mine[key] * 1e3:7.1f} ms / {theirs[key] * 1e3:7.1f} ms)"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3, help="fresh processes per module with --baseline")
    parser.add_argument("--baseline", help="directory holding another build of the module")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        print(json.dumps(spread_build_seconds(*json.loads(arguments.worker))))
        return

    from tavok_tools import _native as native

    repeat = arguments.repeat
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    print("exact over spread at threshold 0 (best of interleaved calls), and file bytes of each")
    for name, image in pictures(arguments.side):
        for ppb, bpb in SHAPES:
            spread_tree = native.build(image, ppb, bpb, 0.0, threads=1)
            exact_tree = native.build(image, ppb, bpb, exact=True, threads=1)
            sizes = f"{len(native.to_bytes(exact_tree)):>10} / {len(native.to_bytes(spread_tree)):>10} bytes"
            del spread_tree, exact_tree
            for threads in (1, 0):
                measured = ratio(
                    lambda: native.build(image, ppb, bpb, exact=True, threads=threads),
                    lambda: native.build(image, ppb, bpb, 0.0, threads=threads),
                    repeat,
                )
                label = f"{name}, {ppb}/{bpb}, {'1 thread' if threads == 1 else 'all CPUs'}"
                print(
                    f"   {label:40} {measured.value:6.3f}  ({measured.operation_seconds * 1e3:7.1f} ms / "
                    f"{measured.baseline_seconds * 1e3:7.1f} ms)  {sizes}"
                )
        if arguments.baseline:
            print(f"this build over the baseline ({arguments.baseline}), {name}")
            compare_with_baseline(arguments.baseline, image, repeat, arguments.runs)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
