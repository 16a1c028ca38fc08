"""A large block file opened lazily against loading it: the index pass against one sequential read
of the file, reopening with the saved index, memory after opening, a 1024 x 1024 window against
render_window of the loaded tree, and the whole canvas as a 1024 x 1024 overview for files of
growing size.

The file of a side x side x 3 photo-like picture is put together from the block files of tiles,
each the tree of a photo-like tile (a few different ones, repeated), under one tree of internal
blocks: the same records as the tree of the whole picture would have below the tiles' level,
without the picture ever being in memory at once. Times are the best of --repeat runs, with the
file in the page cache.

    python bench/bench_lazy.py [--side 16384] [--tile 2048] [--threshold 0.0] [--repeat 5] [--no-load]
"""

import argparse
import os
import struct
import tempfile
import time

import numpy as np
from fresh_process import memory_of
from synthetic import photo_like

import tavok
import tavok_tools

PIXELS_PER_BLOCK = 4
BLOCKS_PER_BLOCK = 2
DISTINCT_TILES = 6
WINDOW = 1024


def tile_records(tile, threshold):
    """The records of the trees of a few different photo-like tiles, without their headers."""
    return [
        tavok_tools.to_bytes(
            tavok.bim(photo_like(tile, 3, seed), PIXELS_PER_BLOCK, BLOCKS_PER_BLOCK, threshold)
        )[16:]
        for seed in range(DISTINCT_TILES)
    ]


def write_tiled_file(path, side, tile, records):
    """The block file of a side x side canvas whose tile x tile squares are the given trees."""
    with open(path, "wb") as out:
        out.write(struct.pack("<4I", side, 3, PIXELS_PER_BLOCK, BLOCKS_PER_BLOCK))

        def write(region, row, column):
            if region == tile:
                out.write(records[(row // tile * 7 + column // tile * 3) % len(records)])
                return
            out.write(b"I")
            half = region // 2
            for i in range(2):
                for j in range(2):
                    write(half, row + i * half, column + j * half)

        write(side, 0, 0)
        # Written back before anything is timed: the system's writing of a fresh file takes a
        # CPU for seconds, from a pass that uses two.
        out.flush()
        os.fsync(out.fileno())


def best(function, repeat):
    return best_in_turns([function], repeat)[0]


def best_in_turns(functions, repeat):
    """The best time of each function over repeat rounds, each round calling them in turn."""
    times = [[] for _ in functions]
    for _ in range(repeat):
        for function, taken in zip(functions, times):
            start = time.perf_counter()
            result = function()
            taken.append(time.perf_counter() - start)
            del result
    return [min(taken) for taken in times]


def sequential_read(path):
    """One pass over the file in 4 MiB reads into one buffer, as an index pass reads it."""
    buffer = bytearray(4 << 20)
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as file:
        while file.readinto(view):
            pass


def without_saved_index(path):
    if os.path.exists(path + ".idx"):
        os.remove(path + ".idx")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=16384)
    parser.add_argument("--tile", type=int, default=2048)
    parser.add_argument("--threshold", type=float, default=0.0)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--folder", default=None, help="where to write the files (a temporary folder)")
    parser.add_argument("--no-load", action="store_true", help="skip loading the whole tree")
    args = parser.parse_args()
    side, tile = args.side, args.tile
    records = tile_records(tile, args.threshold)
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        path = os.path.join(folder, "large.bim")
        write_tiled_file(path, side, tile, records)
        size = os.path.getsize(path)
        print(
            f"{side} x {side} x 3 photo-like canvas, (4, 2, {args.threshold}): file {size / 2**20:.0f} MiB, "
            f"raw pixels {side * side * 3 / 2**20:.0f} MiB"
        )
        sequential_read(path)  # into the page cache

        without_saved_index(path)
        # Taken in turns, so that both see the machine alike: a bare read's speed drifts by a
        # fifth from one minute to the next here.
        read_seconds, index_seconds = best_in_turns(
            [lambda: sequential_read(path), lambda: tavok_tools.open_block_file(path)], args.repeat
        )
        block_file = tavok_tools.open_block_file(path, save_index=True)
        print(
            f"  index pass {index_seconds:.2f} s / sequential read {read_seconds:.2f} s = "
            f"{index_seconds / read_seconds:.2f}   (target <= 1.5)"
        )
        reopen_seconds = best(lambda: tavok_tools.open_block_file(path), args.repeat)
        assert tavok_tools.open_block_file(path).index_was_saved
        print(f"  reopening with the saved index: {reopen_seconds * 1e3:.1f} ms   (target <= 50 ms)")
        print(
            f"  index: {block_file.index_bytes / 2**20:.1f} MiB = {100 * block_file.index_bytes / size:.2f} % of "
            f"the file, down to nodes of side {block_file.index_side}   (target <= 1 %)"
        )
        held_built = memory_of("import tavok_tools", f"f = tavok_tools.open_block_file({path!r})")[0]
        print(
            f"  memory after opening (index saved beside): {held_built / 2**20:.1f} MiB = index + "
            f"{(held_built - block_file.index_bytes) / 2**20:.1f} MiB   (target <= index + 64 MiB)"
        )
        without_saved_index(path)
        held, peak = memory_of("import tavok_tools", f"f = tavok_tools.open_block_file({path!r})")
        print(
            f"  memory building the index: {held / 2**20:.1f} MiB after, {peak / 2**20:.1f} MiB at the peak "
            f"(file {size / 2**20:.0f} MiB)"
        )
        block_file = tavok_tools.open_block_file(path, save_index=True)

        middle = (side - WINDOW) // 2
        windows = [(middle, middle), (middle + 333, middle - 517), (0, side - WINDOW)]
        lazy = min(best(lambda w=w: block_file.window(*w, WINDOW, WINDOW), args.repeat) for w in windows)
        print(f"  {WINDOW} x {WINDOW} window, lazily: {lazy * 1e3:.1f} ms (best of {len(windows)} places)")
        if not args.no_load:
            start = time.perf_counter()
            tree = tavok.load(path)
            load_seconds = time.perf_counter() - start
            loaded = min(
                best(lambda w=w: tavok_tools.render_window(tree, *w, WINDOW, WINDOW), args.repeat)
                for w in windows
            )
            for w in windows:
                assert np.array_equal(
                    block_file.window(*w, WINDOW, WINDOW), tavok_tools.render_window(tree, *w, WINDOW, WINDOW)
                )
            del tree
            print(
                f"  window lazily / render_window of the loaded tree: {lazy / loaded:.2f} "
                f"[{lazy * 1e3:.1f} ms / {loaded * 1e3:.1f} ms]   (target <= 2; load took {load_seconds:.1f} s)"
            )

        print(
            f"  the whole canvas as a {WINDOW} x {WINDOW} overview against the file's size, with the index "
            "of the default budget (1 %) and of 2 %:"
        )
        for smaller in sorted({side // 4, side // 2, side}):
            if smaller < WINDOW or smaller < tile:
                continue
            smaller_path = path
            if smaller != side:
                smaller_path = os.path.join(folder, f"side-{smaller}.bim")
                write_tiled_file(smaller_path, smaller, tile, records)
            step = smaller // WINDOW
            figures = []
            for budget in (None, os.path.getsize(smaller_path) // 50):
                sized = tavok_tools.open_block_file(smaller_path, max_index_bytes=budget)
                seconds = best(lambda f=sized, s=step: f.overview(s), args.repeat)
                figures.append(
                    f"{seconds * 1e3:6.1f} ms (index {sized.index_bytes / 2**20:5.1f} MiB to side {sized.index_side:>3})"
                )
            print(
                f"    side {smaller:>6}: file {os.path.getsize(smaller_path) / 2**20:6.0f} MiB, step {step:>3}: "
                + ", ".join(figures)
            )


if __name__ == "__main__":
    main()
