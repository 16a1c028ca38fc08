"""The compressed block file against PNG, QOI, WebP and JPEG XL: sizes, one-CPU speeds, the
targets, a rate-distortion table against JPEG and WebP, lazy windows and scaling over CPUs, all
printed as Markdown tables.

    pip install ".[bench]"
    python bench/bench_formats.py --plot rate-distortion.png            # the full run
    python bench/bench_formats.py --quick --plot /tmp/rd.png            # a smoke run, small sizes

Images: the colour photos of bench/real_photos.py at their own size, two screenshots of this
project's documentation site taken by headless Chromium (synthetic pages when Chromium is
missing), and a large slide-like picture, mostly white. Lossless figures are of the compressed
block file of the exact build at (4, 2): encode = build + compress, decode = load + render, both
on one thread with the whole process pinned to one CPU, against Pillow's PNG (default level),
QOI, Pillow's lossless WebP (default method) and JPEG XL lossless at effort 1 (imagecodecs, one
thread), each written to a file and read back into an array. Speeds are MB/s of raw pixels,
from the median of --repeat runs.
"""

import argparse
import os
import shlex
import sys
import tempfile
import time
from contextlib import contextmanager
from typing import Dict, Iterator, List, NamedTuple, Sequence, Tuple

import numpy as np
import skimage
from format_codecs import BLOCKS_PER_BLOCK, PIXELS_PER_BLOCK, LosslessCodec, jpeg_xl_missing, lossless_codecs
from format_large import WINDOW, all_cpu_table, lazy_figures, median_seconds, scaling_figures
from format_rates import equal_psnr_table, halving_check, plot_curves, rate_curves, rate_table
from PIL import Image
from real_photos import PHOTOS, photo_mosaic
from screenshots import screenshots
from synthetic import slide_like

from tavok_tools import _native

SLIDE_SEED = 7


class Measured(NamedTuple):
    name: str
    pixel_bytes: int
    sizes: Dict[str, int]
    encode: Dict[str, float]  # seconds
    decode: Dict[str, float]


def read_photo(name: str) -> np.ndarray:
    path = os.path.join(os.path.dirname(skimage.__file__), "data", name)
    with Image.open(path) as opened:
        return np.ascontiguousarray(np.asarray(opened.convert("RGB")))


@contextmanager
def pinned(cpus: Sequence[int]) -> Iterator[None]:
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def measure(name: str, image: np.ndarray, codecs: List[LosslessCodec], folder: str, repeat: int) -> Measured:
    sizes, encode, decode = {}, {}, {}
    for codec in codecs:
        path = os.path.join(folder, f"image.{codec.suffix}")
        encode[codec.name] = median_seconds(lambda: codec.write(image, path), repeat)
        decode[codec.name] = median_seconds(lambda: codec.read(path), repeat)
        if not np.array_equal(codec.read(path), image):
            raise SystemExit(f"{codec.name} did not give {name} back exactly")
        sizes[codec.name] = os.path.getsize(path)
    return Measured(name, image.nbytes, sizes, encode, decode)


def marks(row: Measured) -> str:
    """What the tavok file exceeds: PNG (a miss) and WebP (a miss of the stretch)."""
    over = [name for name in ("PNG", "WebP") if row.sizes["tavok"] > row.sizes[name]]
    return ", ".join(f"larger than {name}" for name in over)


def size_table(rows: Sequence[Measured], codecs: Sequence[str]) -> str:
    lines = [
        "| image | raw bytes | " + " | ".join(f"{c} bytes (/ PNG)" for c in codecs) + " | tavok is |",
        "|---|---:|" + "---:|" * len(codecs) + "---|",
    ]
    for row in rows:
        cells = [f"{row.sizes[c]} ({row.sizes[c] / row.sizes['PNG']:.3f})" for c in codecs]
        lines.append(f"| {row.name} | {row.pixel_bytes} | " + " | ".join(cells) + f" | {marks(row)} |")
    photos = [row for row in rows if row.name in PHOTOS]
    lines.append(total_row("**the photos**", photos, codecs))
    lines.append(total_row("**all images**", rows, codecs))
    return "\n".join(lines)


def total_row(name: str, rows: Sequence[Measured], codecs: Sequence[str]) -> str:
    totals = {c: sum(row.sizes[c] for row in rows) for c in codecs}
    cells = [f"{totals[c]} ({totals[c] / totals['PNG']:.3f})" for c in codecs]
    return f"| {name} | {sum(row.pixel_bytes for row in rows)} | " + " | ".join(cells) + " | |"


def speed_table(rows: Sequence[Measured], codecs: Sequence[str]) -> str:
    lines = [
        "| image | " + " | ".join(f"{c} enc / dec" for c in codecs) + " |",
        "|---|" + "---:|" * len(codecs),
    ]
    for row in rows:
        cells = [
            f"{row.pixel_bytes / 1e6 / row.encode[c]:.0f} / {row.pixel_bytes / 1e6 / row.decode[c]:.0f}"
            for c in codecs
        ]
        lines.append(f"| {row.name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def verdict(passed: bool, text: str) -> str:
    return f"{'PASS' if passed else 'MISS'}: {text}"


def time_ratio(rows: Sequence[Measured], theirs: str, kind: str) -> Tuple[float, float]:
    """tavok's time over another codec's: over all images together, and the worst image's."""
    total = sum(getattr(row, kind)["tavok"] for row in rows) / sum(getattr(row, kind)[theirs] for row in rows)
    worst = max(getattr(row, kind)["tavok"] / getattr(row, kind)[theirs] for row in rows)
    return total, worst


def lossless_targets(rows: Sequence[Measured]) -> List[str]:
    larger_than_png = [row.name for row in rows if row.sizes["tavok"] > row.sizes["PNG"]]
    larger_than_webp = [row.name for row in rows if row.sizes["tavok"] > row.sizes["WebP"]]
    share = sum(row.sizes["tavok"] for row in rows) / sum(row.sizes["PNG"] for row in rows)
    encode_total, encode_worst = time_ratio(rows, "PNG", "encode")
    decode_total, decode_worst = time_ratio(rows, "PNG", "decode")
    return [
        verdict(
            not larger_than_png, f"every image no larger than its PNG (larger: {larger_than_png or 'none'})"
        ),
        verdict(share <= 0.85, f"all images together {share:.3f} of PNG's bytes (target <= 0.85)"),
        verdict(
            not larger_than_webp,
            f"(stretch) every image no larger than its lossless WebP (larger: {larger_than_webp or 'none'})",
        ),
        verdict(
            encode_total <= 0.1,
            f"one CPU, build+compress {encode_total:.3f} x PNG write time over all images, worst image "
            f"{encode_worst:.3f} (target <= 0.1)",
        ),
        verdict(
            decode_total <= 1 / 3,
            f"one CPU, load+render {decode_total:.3f} x PNG read time over all images, worst image "
            f"{decode_worst:.3f} (target <= 0.333)",
        ),
    ]


def lossless_part(images, folder: str, repeat: int) -> None:
    codecs = lossless_codecs()
    names = [codec.name for codec in codecs]
    cpu = max(os.sched_getaffinity(0))
    with pinned([cpu]):
        rows = [measure(name, image, codecs, folder, repeat) for name, image in images]
    print(
        f"\n## Lossless: sizes (bytes, and / PNG)\n\nThe process pinned to CPU {cpu}; median of {repeat} runs.\n"
    )
    print(size_table(rows, names))
    print("\n## Lossless: one-CPU speed (MB/s of raw pixels, encode / decode)\n")
    print(speed_table(rows, names))
    print("\n## Targets, lossless\n")
    print("\n".join(lossless_targets(rows)))


def mosaic_part(side: int, folder: str, repeat: int) -> Tuple[str, int]:
    """The all-CPU table; returns the compressed file and the raw bytes for the scaling part."""
    mosaic = photo_mosaic(side)
    tree = _native.build(mosaic, PIXELS_PER_BLOCK, BLOCKS_PER_BLOCK, 0.0, threads=0, exact=True)
    print(f"\n## Save and load on all {len(os.sched_getaffinity(0))} CPUs (median of {repeat} runs)\n")
    print(all_cpu_table(tree, mosaic.nbytes, folder, repeat))
    return os.path.join(folder, "mosaic-compressed.bim"), mosaic.nbytes


def rates_part(photos, plot: str) -> None:
    curves = rate_curves(photos)
    pixels = sum(photo.shape[0] * photo.shape[1] for photo in photos)
    print(
        f"\n## Rate and distortion on the {len(photos)} photos ({pixels} pixels; bytes summed, PSNR of all "
        "their samples together)\n"
    )
    print(rate_table(curves))
    print("\n## Bytes at equal PSNR (interpolated in log bytes; n/a outside a curve)\n")
    print(equal_psnr_table(curves))
    ratio, compressed, plain = halving_check(curves)
    print()
    print(
        verdict(
            ratio <= 0.5,
            f"at threshold 0.05 the compressed files are {ratio:.3f} of the plain ones on the photos "
            f"({compressed} / {plain} bytes; target <= 0.5)",
        )
    )
    if plot:
        plot_curves(curves, plot, f"{len(photos)} scikit-image photos, at their own size")
        print(f"\nPlot written to {plot}")


def lazy_part(side: int, folder: str, repeat: int) -> None:
    figures = lazy_figures(side, folder, repeat)
    ratio = figures["compressed window"] / figures["plain window"]
    print(f"\n## A {WINDOW}^2 window of a {side}^2 file opened lazily (best of {repeat} runs at 3 places)\n")
    print("| file | bytes | window (ms) |\n|---|---:|---:|")
    for kind in ("plain", "compressed"):
        print(f"| {kind} | {figures[kind + ' bytes']:.0f} | {1e3 * figures[kind + ' window']:.1f} |")
    print()
    print(verdict(ratio <= 3, f"compressed window {ratio:.2f} x the plain one (target <= 3)"))
    print(
        verdict(
            figures["reopen"] <= 0.05,
            f"reopening the compressed file with its saved index {1e3 * figures['reopen']:.1f} ms (target <= 50 ms)",
        )
    )


def scaling_part(path: str, pixel_bytes: int, repeat: int) -> None:
    figures = scaling_figures(path, repeat)
    print(f"\n## Compressed file of the mosaic on 1 to {max(figures)} CPUs (median of {repeat} runs)\n")
    print("| CPUs | save (s) | save MB/s | load (s) | load MB/s |\n|---:|---:|---:|---:|---:|")
    for count, times in figures.items():
        print(
            f"| {count} | {times['save']:.3f} | {pixel_bytes / 1e6 / times['save']:.0f} "
            f"| {times['load']:.3f} | {pixel_bytes / 1e6 / times['load']:.0f} |"
        )
    most = max(figures)
    print()
    for kind in ("save", "load"):
        gain = figures[1][kind] / figures[most][kind]
        print(
            verdict(
                most >= 8 and gain >= 4, f"{kind} on {most} CPUs {gain:.2f} x as fast as on 1 (target >= 4)"
            )
        )


def images(args: argparse.Namespace, folder: str) -> Tuple[list, list]:
    photos = [(name, read_photo(name)) for name in PHOTOS]
    shots, note = screenshots(folder)
    if note:
        print(f"\nNote: {note}.")
    slide = (f"slide-like {args.slide_side}^2 (seed {SLIDE_SEED})", slide_like(args.slide_side, SLIDE_SEED))
    return photos, [*photos, *shots, slide]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one run each: a smoke run")
    parser.add_argument("--plot", default="", help="write the rate-distortion plot to this PNG")
    parser.add_argument("--large-side", type=int, default=None, help="side of the lazily read file (32768)")
    parser.add_argument("--repeat", type=int, default=None, help="runs per timing (5; 1 with --quick)")
    args = parser.parse_args()
    args.repeat = args.repeat or (1 if args.quick else 5)
    args.large_side = args.large_side or (4096 if args.quick else 32768)
    args.slide_side = 1024 if args.quick else 8192
    mosaic_side = 2048 if args.quick else 8192

    print("Command: `" + shlex.join([os.path.basename(sys.executable), *sys.argv]) + "`")
    print(
        f"\nPixels per block {PIXELS_PER_BLOCK}, blocks per block {BLOCKS_PER_BLOCK}; "
        f"{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}."
    )
    missing = jpeg_xl_missing()
    if missing:
        print(f"\nNote: no JPEG XL column: {missing}.")
    with tempfile.TemporaryDirectory(prefix="tavok-formats-") as folder:
        photos, every_image = images(args, folder)
        lossless_part(every_image, folder, args.repeat)
        mosaic_path, mosaic_bytes = mosaic_part(mosaic_side, folder, args.repeat)
        scaling_part(mosaic_path, mosaic_bytes, args.repeat)
        rates_part([image for _, image in photos], args.plot)
        lazy_part(args.large_side, folder, args.repeat)


if __name__ == "__main__":
    main()
