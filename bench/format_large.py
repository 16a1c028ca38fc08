"""The large-file parts of bench_formats.py: compressed against plain block files of an 8192 x 8192
photo mosaic on every CPU, a window of a large compressed file opened lazily, and save and load
on 1, 2, 4 and 8 CPUs, each count in a child process whose affinity is set before tavok starts
any thread.

    python bench/format_large.py --worker JSON   # one count of CPUs (run by bench_formats.py)
"""

import json
import os
import statistics
import sys
import time
from typing import Callable, Dict, List

import numpy as np
from bench_lazy import best_in_turns, tile_records, write_tiled_file
from fresh_process import run_worker

import tavok_tools
from tavok_tools import _native

WINDOW = 1024
CPU_COUNTS = (1, 2, 4, 8)
CHUNK = 16 << 20


def median_seconds(action: Callable[[], object], repeat: int) -> float:
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = action()
        samples.append(time.perf_counter() - start)
        del result
    return statistics.median(samples)


def megabytes_per_second(pixel_bytes: int, seconds: float) -> str:
    return f"{pixel_bytes / 1e6 / seconds:.0f}"


def all_cpu_table(tree, pixel_bytes: int, folder: str, repeat: int) -> str:
    """Save and load of one tree, plain and compressed, on every CPU of the process."""
    lines = [
        f"| {tree.resolution()}^2 photo mosaic, all CPUs | file bytes | save (s) | save MB/s | load (s) | load MB/s |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for kind, compress in (("plain", False), ("compressed", True)):
        path = os.path.join(folder, f"mosaic-{kind}.bim")
        save = median_seconds(lambda: _native.save(tree, path, 0, None, compress), repeat)
        load = median_seconds(lambda: _native.load(path, 0), repeat)
        lines.append(
            f"| {kind} | {os.path.getsize(path)} | {save:.3f} | {megabytes_per_second(pixel_bytes, save)} "
            f"| {load:.3f} | {megabytes_per_second(pixel_bytes, load)} |"
        )
    return "\n".join(lines)


def compress_file(plain: str, compressed: str) -> None:
    """The compressed form of a plain block file, streamed through without loading its tree."""
    compressor = _native.Compressor(0)
    with open(plain, "rb") as source, open(compressed, "wb") as out:
        while chunk := source.read(CHUNK):
            out.write(compressor.write(chunk))
        out.write(compressor.finish())
        out.flush()
        os.fsync(out.fileno())


def lazy_figures(side: int, folder: str, repeat: int) -> Dict[str, float]:
    """A WINDOW^2 window of the plain and the compressed file of a side^2 canvas (best over three
    places), and reopening the compressed one with its saved index."""
    tile = min(2048, side // 4)
    plain = os.path.join(folder, "large-plain.bim")
    compressed = os.path.join(folder, "large-compressed.bim")
    write_tiled_file(plain, side, tile, tile_records(tile, 0.0))
    compress_file(plain, compressed)
    plain_file = tavok_tools.open_block_file(plain, save_index=True)
    compressed_file = tavok_tools.open_block_file(compressed, save_index=True)
    middle = (side - WINDOW) // 2
    places = [(middle, middle), (middle + 333, middle - 517), (0, side - WINDOW)]
    for place in places:
        assert np.array_equal(
            plain_file.window(*place, WINDOW, WINDOW), compressed_file.window(*place, WINDOW, WINDOW)
        )
    per_place = [
        best_in_turns(
            [
                lambda p=place: plain_file.window(*p, WINDOW, WINDOW),
                lambda p=place: compressed_file.window(*p, WINDOW, WINDOW),
            ],
            repeat,
        )
        for place in places
    ]
    plain_best = min(plain_time for plain_time, _ in per_place)
    compressed_best = min(compressed_time for _, compressed_time in per_place)
    reopen = best_in_turns([lambda: tavok_tools.open_block_file(compressed)], repeat)[0]
    assert tavok_tools.open_block_file(compressed).index_was_saved
    return {
        "plain bytes": os.path.getsize(plain),
        "compressed bytes": os.path.getsize(compressed),
        "plain window": plain_best,
        "compressed window": compressed_best,
        "reopen": reopen,
    }


def allowed_cpus() -> List[int]:
    return sorted(os.sched_getaffinity(0))


def scaling_figures(path: str, repeat: int) -> Dict[int, Dict[str, float]]:
    """Median save and load times of a compressed file on 1, 2, 4 and 8 CPUs (as many as there
    are), each in a child process pinned to that many CPUs."""
    cpus = allowed_cpus()
    figures = {}
    for count in (count for count in CPU_COUNTS if count <= len(cpus)):
        arguments = {"path": path, "cpus": cpus[-count:], "repeat": repeat}
        figures[count] = run_worker(__file__, None, arguments)
    return figures


def worker(arguments: Dict) -> Dict[str, float]:
    os.sched_setaffinity(0, arguments["cpus"])
    path, repeat = arguments["path"], arguments["repeat"]
    load = median_seconds(lambda: _native.load(path, 0), repeat)
    tree = _native.load(path, 0)
    copy = path + f".{len(arguments['cpus'])}.bim"
    save = median_seconds(lambda: _native.save(tree, copy, 0, None, True), repeat)
    os.remove(copy)
    return {"load": load, "save": save}


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        print(json.dumps(worker(json.loads(sys.argv[2]))))
    else:
        sys.exit(__doc__)
