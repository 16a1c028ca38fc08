"""Peak memory and wall time of encoding a large image piece by piece, against reading it whole,
building it in one piece and saving it.

The image is a memory map (a .npy file) or a Zarr store in FOLDER, made once and kept: mostly
blank, as scans and slides are, with photo-like areas. Each way runs in a fresh process under
/usr/bin/time -v, which reports the peak resident memory; every file is checked to hold the same
bytes.

    python bench/bench_large.py FOLDER [--side 16384] [--source memmap|zarr] [--threads 0]
                                [--memory-budget MIB] [--dask-workers 0]
"""

import argparse
import filecmp
import os
import re
import subprocess
import sys
import time

import numpy as np
from synthetic import photo_like

SETTINGS = (4, 2, 0.1)  # pixels_per_block, blocks_per_block, color_threshold
TILE = 2048

WHOLE = """
import numpy as np, tavok, tavok_tools
{open_source}
image = np.asarray(source[:])
tree = tavok.bim(image, {ppb}, {bpb}, {threshold})
tavok_tools.save(tree, {out!r}, tavok_tools.ImageTrailer(*image.shape[:2], float(np.float32({threshold}))))
"""

PIECES = """
import numpy as np, tavok_tools
{open_source}
{cluster}
encoded = tavok_tools.encode_large(source, {out!r}, {ppb}, {bpb}, {threshold}, threads={threads},
                                   memory_budget={budget}, executor=executor)
print(f"{{encoded.pieces}} pieces of side {{encoded.piece_side}}, encoded in {{encoded.seconds:.1f}} s")
"""

CLUSTER = """
from distributed import Client, LocalCluster
cluster = LocalCluster(n_workers={workers}, threads_per_worker=1, dashboard_address=None)
executor = Client(cluster)
"""


def make_image(path, side, source):
    """Blank, with a photo-like tile in about one place out of three."""
    rng = np.random.default_rng(0)
    if source == "memmap":
        image = np.lib.format.open_memmap(path, mode="w+", dtype=np.uint8, shape=(side, side, 3))
    else:
        import zarr

        image = zarr.open(path, mode="w", shape=(side, side, 3), chunks=(1024, 1024, 3), dtype="uint8")
    for top in range(0, side, TILE):
        for left in range(0, side, TILE):
            rows, columns = min(TILE, side - top), min(TILE, side - left)
            tile = photo_like(TILE, seed=int(rng.integers(1 << 30)))[:rows, :columns]
            image[top : top + rows, left : left + columns] = tile if rng.random() < 0.35 else 0
    if source == "memmap":
        image.flush()


def open_source(path, source):
    if source == "memmap":
        return f"source = np.load({path!r}, mmap_mode='r')"
    return f"import zarr; source = zarr.open({path!r}, mode='r')"


def measure(code):
    """Wall seconds and peak resident MiB of a fresh interpreter running code."""
    started = time.perf_counter()
    result = subprocess.run(
        ["/usr/bin/time", "-v", sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    seconds = time.perf_counter() - started
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1)) / 1024
    return seconds, peak, result.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--side", type=int, default=16384)
    parser.add_argument("--source", choices=("memmap", "zarr"), default="memmap")
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--memory-budget", type=int, default=256, help="MiB")
    parser.add_argument(
        "--dask-workers", type=int, default=0, help="build the pieces on a local Dask cluster"
    )
    args = parser.parse_args()
    ppb, bpb, threshold = SETTINGS
    name = f"large-{args.side}.{'npy' if args.source == 'memmap' else 'zarr'}"
    path = os.path.join(args.folder, name)
    if not os.path.exists(path):
        started = time.perf_counter()
        make_image(path, args.side, args.source)
        print(f"made {path} in {time.perf_counter() - started:.1f} s")
    source = open_source(path, args.source)
    whole_out = os.path.join(args.folder, "whole.bim")
    pieces_out = os.path.join(args.folder, "pieces.bim")
    image_mib = args.side * args.side * 3 / 2**20
    print(f"{args.side} x {args.side} x 3 ({image_mib:.0f} MiB) from a {args.source}, parameters {SETTINGS}")
    seconds, peak, _ = measure(
        WHOLE.format(open_source=source, ppb=ppb, bpb=bpb, threshold=threshold, out=whole_out)
    )
    print(f"whole:  {seconds:6.1f} s, peak {peak:6.0f} MiB")
    cluster = CLUSTER.format(workers=args.dask_workers) if args.dask_workers else "executor = None"
    code = PIECES.format(
        open_source=source,
        cluster=cluster,
        ppb=ppb,
        bpb=bpb,
        threshold=threshold,
        out=pieces_out,
        threads=args.threads,
        budget=args.memory_budget << 20,
    )
    seconds, peak, printed = measure(code)
    print(f"pieces: {seconds:6.1f} s, peak {peak:6.0f} MiB ({printed})")
    print(
        "same bytes:",
        filecmp.cmp(whole_out, pieces_out, shallow=False),
        f"({os.path.getsize(whole_out)} bytes)",
    )


if __name__ == "__main__":
    main()
