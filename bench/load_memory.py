"""Peak memory of load against the size of the file, for the shapes that cost the most per byte.

Each load runs in a fresh process; its peak is the growth of the resident set's high-water mark
over what the process held before the load. The bound is 50 bytes per file byte plus a
constant: 48 for the record of a one-byte node, 1 for the file's own bytes.

    python bench/load_memory.py [--scale 1] [--fifo]
"""

import argparse
import os
import struct
import tempfile
import threading

from fresh_process import memory_of

BOUND = 50


def header(resolution, channels, pixels_per_block, blocks_per_block):
    return struct.pack("<4I", resolution, channels, pixels_per_block, blocks_per_block)


def one_byte_quadtree(depth):
    """A complete quadtree whose leaves are "E" records: every record is one byte."""

    def body(level):
        return b"I" + body(level - 1) * 4 if level else b"E"

    return header(2**depth, 1, 1, 2) + body(depth)


def one_byte_ninetree(depth):
    def body(level):
        return b"I" + body(level - 1) * 9 if level else b"E"

    return header(3**depth, 1, 1, 3) + body(depth)


def wide_arrays(full_arrays, blocks_per_block=210):
    """A root whose first children each hold blocks_per_block^2 one-byte records."""
    children = blocks_per_block**2
    return (
        header(children, 1, 1, blocks_per_block)
        + b"I"
        + (b"I" + b"E" * children) * full_arrays
        + b"E" * (children - full_arrays)
    )


def noise_tree(side):
    import numpy as np

    import tavok

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "noise.bin")
        tavok.bim(np.random.default_rng(0).integers(0, 256, (side, side, 3), dtype=np.uint8), 2).save(path)
        with open(path, "rb") as saved:
            return saved.read()


def peak_of_load(path, data, through_fifo):
    if through_fifo:
        os.mkfifo(path)

        def feed():
            with open(path, "wb") as fifo:
                fifo.write(data)

        writer = threading.Thread(target=feed)
        writer.start()
    else:
        with open(path, "wb") as out:
            out.write(data)
    try:
        return memory_of("import tavok", f"tree = tavok.load({path!r})")[1]
    finally:
        if through_fifo:
            writer.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=int, default=1, help="multiplies the size of every shape")
    parser.add_argument("--fifo", action="store_true", help="also load every file through a FIFO")
    args = parser.parse_args()
    scale = args.scale
    shapes = [
        ("one-byte records, blocks per block 2", one_byte_quadtree(10 + scale.bit_length())),
        ("one-byte records, blocks per block 3", one_byte_ninetree(6 + scale.bit_length() // 2)),
        ("blocks per block 210, 44,100-record arrays", wide_arrays(200 * scale)),
        ("blocks per block 210, one full array", wide_arrays(1)),
        ("noise image, pixels per block 2", noise_tree(1000 * scale)),
    ]
    print(f"{'shape':<46} {'file':>12} {'peak':>14} {'peak/file':>10}")
    worst = 0.0
    with tempfile.TemporaryDirectory() as folder:
        for through_fifo in (False, True) if args.fifo else (False,):
            for name, data in shapes:
                path = os.path.join(folder, f"{len(os.listdir(folder))}.bin")
                peak = peak_of_load(path, data, through_fifo)
                worst = max(worst, peak / len(data))
                label = name + (" (FIFO)" if through_fifo else "")
                print(f"{label:<46} {len(data):>12,} {peak:>14,} {peak / len(data):>10.1f}")
    print(f"worst peak / file size: {worst:.1f} (bound {BOUND} plus a constant)")


if __name__ == "__main__":
    main()
