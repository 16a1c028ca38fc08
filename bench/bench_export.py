"""Exports of a large block file side by side with the tools that do the same from the decoded
image: ``tavok export FILE OUT.dzi`` against ``vips dzsave`` of the image as a tiled TIFF, and
``to_ome_zarr`` against ome-zarr's own writer from a Dask array of the decoded image; then a
1024 x 1024 window read back from the OME-Zarr and from the block file. Each export runs in a
process of its own, timed, its peak memory (maximum resident set) taken from the system.

The block file is the photo-like canvas that bench_lazy.py makes (32768 x 32768 by default).

    python bench/bench_export.py [--side 32768] [--folder DIR]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from bench_lazy import tile_records, write_tiled_file

import tavok_tools

WINDOW = 1024

TAVOK_DZI = "import subprocess, sys; subprocess.run([sys.executable, '-m', 'tavok_cli', 'export', {file!r}, {out!r}], check=True)"
VIPS_DZI = "import pyvips; pyvips.Image.new_from_file({tiff!r}, access='sequential').dzsave({out!r})"
TAVOK_ZARR = "import tavok_tools; tavok_tools.to_ome_zarr({file!r}, {out!r}, chunks=1024)"
OME_ZARR = """
import dask.array as da, zarr, tavok_tools
from ome_zarr.writer import write_image
block_file = tavok_tools.open_block_file({file!r})
side = block_file.resolution()
top, left, rows, columns = block_file.image_window or (0, 0, side, side)
image = block_file.to_dask_array(chunks=1024)[top:top + rows, left:left + columns].transpose(2, 0, 1)
write_image(image, zarr.open_group({out!r}, mode="w", zarr_format=2), axes="cyx", storage_options=dict(chunks=(3, 1024, 1024)))
"""


def run_measured(code):
    """Seconds and peak resident MiB of ``code`` run in a fresh Python (its children included)."""
    # Through a small launcher: Linux keeps a process's peak across exec, so a child forked from
    # this large process would start from this process's peak.
    launcher = (
        "import os, subprocess, sys, time; start = time.perf_counter(); "
        "process = subprocess.Popen([sys.executable, '-c', sys.argv[1]]); _, status, usage = os.wait4(process.pid, 0); "
        "print(time.perf_counter() - start, usage.ru_maxrss / 1024, status)"
    )
    fresh = subprocess.run(
        [sys.executable, "-S", "-c", launcher, code], capture_output=True, text=True, check=True
    )
    seconds, peak, status = fresh.stdout.split()[-3:]
    if int(status):
        raise SystemExit(f"failed: {code}")
    return float(seconds), float(peak)


def write_tiled_tiff(block_file, path):
    import tifffile

    top, left, rows, columns = block_file.image_window or (
        0,
        0,
        block_file.resolution(),
        block_file.resolution(),
    )

    def tiles():
        for row in range(0, rows, 512):
            for column in range(0, columns, 512):
                tile = np.zeros((512, 512, 3), np.uint8)
                part = block_file.window(
                    top + row, left + column, min(512, rows - row), min(512, columns - column)
                )
                tile[: part.shape[0], : part.shape[1]] = part
                yield tile

    tifffile.imwrite(
        path,
        tiles(),
        shape=(rows, columns, 3),
        dtype=np.uint8,
        tile=(512, 512),
        photometric="rgb",
        bigtiff=True,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=32768)
    parser.add_argument("--tile", type=int, default=2048)
    parser.add_argument("--folder", default=None, help="where to write the files (a temporary folder)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        path = os.path.join(folder, "large.bim")
        write_tiled_file(
            path, args.side, min(args.tile, args.side), tile_records(min(args.tile, args.side), 0.0)
        )
        block_file = tavok_tools.open_block_file(path, save_index=True)
        tiff = os.path.join(folder, "large.tif")
        write_tiled_tiff(block_file, tiff)
        print(
            f"{args.side} x {args.side} x 3, {len(os.sched_getaffinity(0))} CPUs; seconds and peak resident MiB"
        )
        rows = [
            ("tavok export OUT.dzi", TAVOK_DZI, "vips dzsave (tiled TIFF)", VIPS_DZI, "tavok.dzi", "vips"),
            (
                "to_ome_zarr",
                TAVOK_ZARR,
                "ome-zarr write_image (Dask)",
                OME_ZARR,
                "tavok.ome.zarr",
                "ome.ome.zarr",
            ),
        ]
        for ours, our_code, theirs, their_code, our_out, their_out in rows:
            names = {"file": path, "tiff": tiff}
            mine = run_measured(our_code.format(**names, out=os.path.join(folder, our_out)))
            other = run_measured(their_code.format(**names, out=os.path.join(folder, their_out)))
            print(
                f"  {ours}: {mine[0]:.2f} s, {mine[1]:.0f} MiB | {theirs}: {other[0]:.2f} s, {other[1]:.0f} MiB"
                f" | time ratio {mine[0] / other[0]:.2f}, memory ratio {mine[1] / other[1]:.2f}"
            )
        import zarr

        level = zarr.open_group(os.path.join(folder, "tavok.ome.zarr"), mode="r")["0"]
        middle = args.side // 2 - WINDOW // 2
        timings = []
        for read in (
            lambda: np.asarray(level[:, middle : middle + WINDOW, middle : middle + WINDOW]),
            lambda: block_file.window(middle, middle, WINDOW, WINDOW),
        ):
            best = min(_timed(read) for _ in range(5))
            timings.append(best)
        print(
            f"  a {WINDOW} x {WINDOW} window: OME-Zarr {timings[0] * 1e3:.1f} ms, block file {timings[1] * 1e3:.1f} ms"
            f" = {timings[1] / timings[0]:.2f}"
        )


def _timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


if __name__ == "__main__":
    main()
