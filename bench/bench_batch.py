"""Images per second of encode_batch on a local Dask cluster of two worker processes against one.

64 photo-like 1024x1024 PNG images are encoded (read, built, written, manifest row) with the
default parameters, each run into a fresh folder; the two clusters take turns for a few rounds
and each side keeps its best run. Prints both rates, the ratio (the goal is at least 1.6), the
CPUs that the workers kept busy, and the load average: other work on the machine takes CPUs
from both sides, and from the two-worker side the most.

    python bench/bench_batch.py [--images N] [--side PIXELS] [--rounds N]
"""

import argparse
import contextlib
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


def timed_batch(client, sources, output):
    """Images per second, and the CPUs that the workers kept busy on average meanwhile."""
    cpu_before = client.run(time.process_time)
    start = time.perf_counter()
    rows = encode_batch(sources, output, executor=client, **PARAMETERS)
    seconds = time.perf_counter() - start
    cpu_after = client.run(time.process_time)
    failed = [row for row in rows if not row.ok]
    if failed:
        raise SystemExit(f"{len(failed)} images failed, the first: {failed[0].error}")
    busy = sum(cpu_after[worker] - cpu_before[worker] for worker in cpu_after)
    return len(rows) / seconds, busy / seconds


def start_cluster(workers, stack):
    cluster = stack.enter_context(
        LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    )
    return stack.enter_context(Client(cluster))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=64)
    parser.add_argument("--side", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3, help="runs of each side, taken in turns")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavok-bench-batch-") as folder, contextlib.ExitStack() as stack:
        sources = write_images(folder, args.images, args.side)
        clients = {workers: start_cluster(workers, stack) for workers in (1, 2)}
        for workers, client in clients.items():  # imports and a first image, outside the timing
            encode_batch(sources[:workers], os.path.join(folder, f"warm-up-{workers}"), executor=client, **PARAMETERS)
        load_before = os.getloadavg()
        # Both clusters stay up and take turns, so that a change in the machine's load hits both sides.
        runs = {workers: [] for workers in clients}
        for round_number in range(args.rounds):
            for workers, client in clients.items():
                output = os.path.join(folder, f"out-{workers}-{round_number}")
                runs[workers].append(timed_batch(client, sources, output))
        load_after = os.getloadavg()
    best = {workers: max(results) for workers, results in runs.items()}
    print(f"{args.images} photo-like images of {args.side}x{args.side}, p=4 b=2 t=0.1, on {os.cpu_count()} CPUs, "
          f"best of {args.rounds} runs each")
    for workers, (rate, busy) in best.items():
        every = ", ".join(f"{rate:.2f}" for rate, _ in runs[workers])
        print(
            f"{workers} worker{'s' if workers > 1 else ' '}: {rate:6.2f} images/s ({every}); "
            f"workers kept {busy:.2f} CPUs busy, {1000 * busy / rate:.1f} ms of CPU per image"
        )
    print(f"ratio    : {best[2][0] / best[1][0]:6.2f} (goal >= 1.6)")
    print(f"load average (1 min) before {load_before[0]:.2f}, after {load_after[0]:.2f}")


if __name__ == "__main__":
    main()
