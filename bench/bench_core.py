"""Times construction, rendering, saving and loading against plain NumPy work on the same bytes.

Every figure is a ratio measured side by side in one run: the best of several interleaved
repetitions of the tree operation divided by the best of the NumPy baseline.

    python bench/bench_core.py [--side 4096] [--repeat 5]
"""

import argparse
import os
import sys
import tempfile
import time
from typing import NamedTuple

# NumPy's BLAS threads are of no use here and would take a core from the measurements.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from fresh_process import memory_of
from synthetic import noise, photo_like

import tavok

SETTINGS = [(8, 2, 0.05), (4, 2, 0.0)]
LIMITS = {  # pixels_per_block: (construction, to_numpy, save, load)
    8: (4, 2, 2, 3),
    4: (6, 3, 3, 5),
}


def best_time(function, repeat):
    """The best time of repeat calls. Each call's result is dropped once its clock has
    stopped: freeing a tree or an array is not part of the call that made it."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
        del result
    return best


class Ratio(NamedTuple):
    value: float
    operation_seconds: float
    baseline_seconds: float


def ratio(operation, baseline, repeat, min_seconds=0.5):
    """Best time of operation over best time of baseline, alternating the two.

    Short operations get more rounds than repeat, until both sides together have run for
    min_seconds: their best times are otherwise at the mercy of a few unlucky rounds."""
    op_best = base_best = float("inf")
    rounds, spent = 0, 0.0
    while rounds < repeat or spent < min_seconds:
        op_time, base_time = best_time(operation, 1), best_time(baseline, 1)
        op_best, base_best = min(op_best, op_time), min(base_best, base_time)
        rounds, spent = rounds + 1, spent + op_time + base_time
    return Ratio(op_best / base_best, op_best, base_best)


def memory_probe(kind, side, channels, ppb, bpb, threshold):
    """Runs one construction in a fresh process: returns (tree bytes, peak extra bytes)."""
    setup = f"""
import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import tavok, synthetic
image = synthetic.{kind}({side}, {channels})
"""
    return memory_of(setup, f"tree = tavok.bim(image, {ppb}, {bpb}, {threshold})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    side, repeat = args.side, args.repeat
    failures = []

    def report(label, value, limit):
        # Both best times go with a timed ratio: on a busy or virtual machine a ratio can move
        # because its baseline got faster, and the times tell which side moved.
        times = ""
        if isinstance(value, Ratio):
            times = f"   [{value.operation_seconds * 1e3:.1f} ms / {value.baseline_seconds * 1e3:.1f} ms]"
            value = value.value
        verdict = "ok" if value <= limit else "OVER"
        if value > limit:
            failures.append(label)
        print(f"  {label:<46} {value:6.2f}   (limit {limit})  {verdict}{times}")

    images = {"photo": photo_like(side), "noise": noise(side)}
    with tempfile.TemporaryDirectory() as folder:
        for name, image in images.items():
            for ppb, bpb, threshold in SETTINGS:
                limits = LIMITS[ppb]
                tree = tavok.bim(image, ppb, bpb, threshold)
                print(
                    f"{name} {side}x{side}x3, pixels_per_block {ppb}, blocks_per_block {bpb}, "
                    f"threshold {threshold}:"
                )
                report(
                    "construction / arr.copy()",
                    ratio(lambda: tavok.bim(image, ppb, bpb, threshold), image.copy, repeat),
                    limits[0],
                )
                rendered = tree.to_numpy()
                report(
                    "to_numpy / arr.copy() of the same size",
                    ratio(tree.to_numpy, rendered.copy, repeat),
                    limits[1],
                )
                tree_file = os.path.join(folder, "tree.bin")
                raw_file = os.path.join(folder, "raw.bin")
                tree.save(tree_file)
                raw = np.fromfile(tree_file, np.uint8)
                # Both sides replace a file of the same size: truncating one costs as much as
                # the write itself on some file systems.
                raw.tofile(raw_file)
                report(
                    "save / tofile() of the same bytes",
                    ratio(lambda: tree.save(tree_file), lambda: raw.tofile(raw_file), repeat),
                    limits[2],
                )
                report(
                    "load / fromfile() of the same bytes",
                    ratio(lambda: tavok.load(tree_file), lambda: np.fromfile(raw_file, np.uint8), repeat),
                    limits[3],
                )
                tree_bytes, peak = memory_probe(
                    "photo_like" if name == "photo" else "noise", side, 3, ppb, bpb, threshold
                )
                report("peak extra memory / finished tree", peak / max(tree_bytes, 1), 1.1)
                if name == "noise" and (ppb, threshold) == (4, 0.0):
                    report("finished tree / image bytes", tree_bytes / image.nbytes, 2.6)

        print("time per byte against three channels, photo, (8, 2, 0.05) and (4, 2, 0.0):")
        for ppb, bpb, threshold in SETTINGS:
            three = photo_like(side, 3)
            for channels in (1, 4):
                other = photo_like(side, channels)
                per_byte = ratio(
                    lambda: tavok.bim(other, ppb, bpb, threshold),
                    lambda: tavok.bim(three, ppb, bpb, threshold),
                    repeat,
                )
                per_byte = per_byte._replace(value=per_byte.value * three.nbytes / other.nbytes)
                report(f"{channels} channels / 3 channels (ppb {ppb})", per_byte, 1.0)

    start = time.perf_counter()
    blank = tavok.zeros(65536, 65536, 3, 8)
    elapsed = time.perf_counter() - start
    print(f"zeros(65536, 65536, 3, 8): {elapsed * 1e6:.0f} us, resolution {blank.resolution()}")
    if failures:
        print("over the limit:", ", ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
