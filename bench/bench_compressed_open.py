"""Opening a large compressed block file lazily against one sequential read of it: the index pass
under the default budget, whose index reaches below the frames, and under budgets whose index
stops at or above them.

The file is bench_lazy.py's photo-like canvas put together from tiles, compressed through
tavok_tools._native.Compressor as format_large.py compresses it. Times are the best of --repeat
runs taken in turns, with the file in the page cache and no saved index beside it.

    python bench/bench_compressed_open.py [--side 16384] [--tile 2048] [--repeat 5] [--folder DIR]
"""

import argparse
import os
import tempfile

from bench_lazy import best_in_turns, sequential_read, tile_records, write_tiled_file
from format_large import compress_file

import tavok_tools

# Budgets of the index: the default (None), and two under which a canvas of 16384 or 32768 is
# indexed down to its frames of side 512 or to the level above them.
BUDGETS = (None, 256 << 10, 64 << 10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=16384)
    parser.add_argument("--tile", type=int, default=2048)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--folder", default=None, help="where to write the files (a temporary folder)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        plain = os.path.join(folder, "large.bim")
        compressed = os.path.join(folder, "large.bimz")
        write_tiled_file(plain, args.side, args.tile, tile_records(args.tile, 0.0))
        compress_file(plain, compressed)
        os.remove(plain)
        size = os.path.getsize(compressed)
        with tavok_tools.open_block_file(
            compressed, max_index_bytes=BUDGETS[-1], trust_saved_index=False
        ) as opened:
            frames, plain_bytes = opened.frames, opened.plain_bytes
        print(
            f"{args.side} x {args.side} x 3 photo-like canvas, (4, 2, 0.0): compressed file {size / 2**20:.0f} MiB "
            f"in {frames} frames, plain {plain_bytes / 2**20:.0f} MiB"
        )
        sequential_read(compressed)  # into the page cache
        for budget in BUDGETS:

            def open_file(budget=budget):
                return tavok_tools.open_block_file(
                    compressed, max_index_bytes=budget, trust_saved_index=False
                )

            read_seconds, open_seconds = best_in_turns(
                [lambda: sequential_read(compressed), open_file], args.repeat
            )
            opened = open_file()
            name = "default" if budget is None else f"{budget >> 10} KiB"
            print(
                f"  budget {name:>7}: index to side {opened.index_side:>4}, open {open_seconds * 1e3:8.1f} ms / "
                f"sequential read {read_seconds * 1e3:6.1f} ms = {open_seconds / read_seconds:7.3f}"
            )


if __name__ == "__main__":
    main()
