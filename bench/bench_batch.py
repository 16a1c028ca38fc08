"""Images per second of encode_batch on a local Dask cluster of two worker processes against one.

64 photo-like 1024x1024 PNG images are encoded (read, built, written, manifest row) with the
default parameters, once on each cluster, each into a fresh folder. Prints both rates, the
ratio (the goal is at least 1.6), and the load average, since other work on the machine slows
both sides.

    python bench/bench_batch.py [--images N] [--side PIXELS]
"""

import argparse
import os
import tempfile
import time

from PIL import Image
from distributed import Client, LocalCluster

from synthetic import photo_like
from tavok_tools.batch import encode_batch

PARAMETERS = dict(pixels_per_block=4, blocks_per_block=2, color_threshold=0.1)


def write_images(folder, count, side):
    paths = []
    for seed in range(count):
        path = os.path.join(folder, f"photo{seed:03d}.png")
        Image.fromarray(photo_like(side, seed=seed)).save(path, compress_level=1)
        paths.append(path)
    return paths


def images_per_second(workers, sources, output):
    with LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, Client(cluster) as client:
        # Warm the workers: imports and a first image, outside the timed run.
        encode_batch(sources[:workers], output + "-warm-up", executor=client, **PARAMETERS)
        start = time.perf_counter()
        rows = encode_batch(sources, output, executor=client, **PARAMETERS)
        seconds = time.perf_counter() - start
    failed = [row for row in rows if not row.ok]
    if failed:
        raise SystemExit(f"{len(failed)} images failed, the first: {failed[0].error}")
    return len(rows) / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=64)
    parser.add_argument("--side", type=int, default=1024)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavok-bench-batch-") as folder:
        sources = write_images(folder, args.images, args.side)
        load_before = os.getloadavg()
        one = images_per_second(1, sources, os.path.join(folder, "out-1"))
        two = images_per_second(2, sources, os.path.join(folder, "out-2"))
        load_after = os.getloadavg()
    print(f"{args.images} photo-like images of {args.side}x{args.side}, p=4 b=2 t=0.1, on {os.cpu_count()} CPUs")
    print(f"1 worker : {one:6.2f} images/s")
    print(f"2 workers: {two:6.2f} images/s")
    print(f"ratio    : {two / one:6.2f} (goal >= 1.6)")
    print(f"load average (1 min) before {load_before[0]:.2f}, after {load_after[0]:.2f}")


if __name__ == "__main__":
    main()
