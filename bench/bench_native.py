"""Times the companion module against what NumPy users do without it.

Every figure is a ratio measured side by side in one run (best of interleaved repetitions,
companion over baseline): below 1 the companion is faster.

    python bench/bench_native.py [--side 4096] [--window 256] [--repeat 5]
"""
import argparse
import os

# NumPy's BLAS threads are of no use here and would take a core from the measurements.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from bench_core import ratio
from synthetic import photo_like

import tavok
from tavok_tools import _native as native


def float_error(canvas_window, image):
    """Per-channel squared error on float64 copies, as written with NumPy."""
    difference = image.astype(np.float64) - canvas_window.astype(np.float64)
    return (difference * difference).sum(axis=(0, 1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=4096, help="side of the photo-like test image")
    parser.add_argument("--window", type=int, default=256, help="side of the small window")
    parser.add_argument("--repeat", type=int, default=5)
    arguments = parser.parse_args()
    side, window, repeat = arguments.side, arguments.window, arguments.repeat

    image = photo_like(side, 3)
    tree = tavok.bim(image, 8, 2, 0.05)
    canvas = tree.to_numpy()
    resolution = tree.resolution()
    top = left = (resolution - side) // 2  # the image's place on its canvas
    middle = top + side // 2 - window // 2
    print(f"photo-like {side} x {side} x 3, pixels_per_block 8, blocks_per_block 2, threshold 0.05; "
          f"canvas {resolution}")

    rows = [
        (f"render_window {window} x {window} / to_numpy()[window]",
         lambda: native.render_window(tree, middle, middle, window, window),
         lambda: tree.to_numpy()[middle:middle + window, middle:middle + window]),
        ("render_window of the image's region / to_numpy()[region]",
         lambda: native.render_window(tree, top, left, side, side),
         lambda: tree.to_numpy()[top:top + side, left:left + side]),
        ("render_window into a reused out, whole canvas / to_numpy()",
         lambda out=np.empty_like(canvas): native.render_window(tree, out=out),
         tree.to_numpy),
        ("squared_error / float64 NumPy error incl. to_numpy",
         lambda: native.squared_error(tree, image, top, left),
         lambda: float_error(tree.to_numpy()[top:top + side, left:left + side], image)),
        ("squared_error / float64 NumPy error on a rendered canvas",
         lambda: native.squared_error(tree, image, top, left),
         lambda: float_error(canvas[top:top + side, left:left + side], image)),
        ("tree_stats / len(to_bytes()) for the file size",
         lambda: native.tree_stats(tree)["file_bytes"],
         lambda: len(native.to_bytes(tree))),
    ]
    for name, operation, baseline in rows:
        measured = ratio(operation, baseline, repeat)
        print(f"{name:60s} {measured.value:7.3f}  ({measured.operation_seconds * 1e3:8.2f} ms / "
              f"{measured.baseline_seconds * 1e3:8.2f} ms)")
    print("load average:", " ".join(f"{value:.2f}" for value in os.getloadavg()))


if __name__ == "__main__":
    main()
