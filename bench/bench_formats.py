"""Block files against PNG (Pillow) and QOI on real photos: time and size, as Markdown tables.

    pip install ".[bench]" scikit-image
    python bench/bench_formats.py                 # the photos that scikit-image ships
    python bench/bench_formats.py photo.jpg ...   # or any images

By default the photos come from scikit-image's data directory (read as files; scikit-image is not
imported): astronaut (NASA, public domain), camera (grey, CC0), chelsea and coffee (CC0) and
rocket (SpaceX, public domain). Times are the median of --repeat runs, in milliseconds, through
files in a temporary directory. The block file is timed in its four steps: build the tree from
an array, render it back, save it, load it. PNG and QOI are timed writing an array to a file and
reading the file back into an array. QOI holds only RGB and RGBA, so grey photos get no QOI column.
"""

import argparse
import importlib.util
import math
import os
import statistics
import tempfile
import time
from typing import Callable, Dict, List, NamedTuple, Optional

import numpy as np
import qoi
from PIL import Image

import tavok

SKIMAGE_PHOTOS = ["astronaut.png", "camera.png", "chelsea.png", "coffee.png", "rocket.jpg"]


class Row(NamedTuple):
    name: str
    shape: str
    times: Dict[str, float]
    sizes: Dict[str, Optional[int]]
    lossy_psnr: float


def skimage_photos() -> List[str]:
    spec = importlib.util.find_spec("skimage")
    if spec is None or not spec.submodule_search_locations:
        raise SystemExit("no images given and scikit-image is not installed: pip install scikit-image")
    directory = os.path.join(spec.submodule_search_locations[0], "data")
    return [os.path.join(directory, name) for name in SKIMAGE_PHOTOS]


def read_photo(path: str) -> np.ndarray:
    with Image.open(path) as image:
        if image.mode not in ("L", "RGB", "RGBA"):
            image = image.convert("RGB")
        array = np.asarray(image)
    return np.ascontiguousarray(array[:, :, np.newaxis] if array.ndim == 2 else array)


def median_ms(action: Callable[[], object], repeat: int) -> float:
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        samples.append(time.perf_counter() - start)
    return 1000 * statistics.median(samples)


def psnr(image: np.ndarray, tree: tavok.bim) -> float:
    side = tree.resolution()
    rows, columns = image.shape[:2]
    top, left = (side - rows) // 2, (side - columns) // 2
    rendered = tree.to_numpy()[top : top + rows, left : left + columns]
    mean_square = np.mean((rendered.astype(np.float64) - image) ** 2)
    return math.inf if mean_square == 0 else 10 * math.log10(255**2 / mean_square)


def measure(path: str, args: argparse.Namespace, directory: str) -> Row:
    image = read_photo(path)
    ppb, bpb, repeat = args.pixels_per_block, args.blocks_per_block, args.repeat
    block_file = os.path.join(directory, "photo.bim")
    png_file = os.path.join(directory, "photo.png")
    qoi_file = os.path.join(directory, "photo.qoi")

    tree = tavok.bim(image, ppb, bpb, 0.0)
    times = {
        "build": median_ms(lambda: tavok.bim(image, ppb, bpb, 0.0), repeat),
        "render": median_ms(tree.to_numpy, repeat),
        "save": median_ms(lambda: tree.save(block_file), repeat),
        "load": median_ms(lambda: tavok.load(block_file), repeat),
    }
    sizes: Dict[str, Optional[int]] = {"raw": image.nbytes, "bim": os.path.getsize(block_file)}
    lossy = tavok.bim(image, ppb, bpb, args.lossy_threshold)
    lossy.save(block_file)
    sizes["bim lossy"] = os.path.getsize(block_file)

    picture = Image.fromarray(image[:, :, 0] if image.shape[2] == 1 else image)
    times["png write"] = median_ms(lambda: picture.save(png_file), repeat)
    times["png read"] = median_ms(lambda: np.asarray(Image.open(png_file)), repeat)
    sizes["png"] = os.path.getsize(png_file)

    if image.shape[2] in (3, 4):
        times["qoi write"] = median_ms(lambda: qoi.write(qoi_file, image), repeat)
        times["qoi read"] = median_ms(lambda: qoi.read(qoi_file), repeat)
        sizes["qoi"] = os.path.getsize(qoi_file)
    else:
        sizes["qoi"] = None
    rows, columns, channels = image.shape
    return Row(os.path.basename(path), f"{columns}x{rows}x{channels}", times, sizes, psnr(image, lossy))


def time_table(rows: List[Row]) -> str:
    columns = ["build", "render", "save", "load", "png write", "png read", "qoi write", "qoi read"]
    lines = [
        "| photo | size | " + " | ".join(columns) + " |",
        "|---|---|" + "---:|" * len(columns),
    ]
    for row in rows:
        cells = [f"{row.times[column]:.1f}" if column in row.times else "n/a" for column in columns]
        lines.append(f"| {row.name} | {row.shape} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def size_table(rows: List[Row], threshold: float) -> str:
    lines = [
        f"| photo | raw | block file, t=0 | block file, t={threshold} | PSNR at t={threshold} | PNG | QOI |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        sizes = row.sizes

        def kib(key: str) -> str:
            value = sizes[key]
            return "n/a" if value is None else f"{value / 1024:.0f} KiB"

        psnr_text = "exact" if math.isinf(row.lossy_psnr) else f"{row.lossy_psnr:.1f} dB"
        lines.append(
            f"| {row.name} | {kib('raw')} | {kib('bim')} | {kib('bim lossy')} | {psnr_text} "
            f"| {kib('png')} | {kib('qoi')} |"
        )
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("images", nargs="*", help="photos to measure (default: scikit-image's photos)")
    parser.add_argument("--repeat", type=int, default=15, help="runs per timing (default: %(default)s)")
    parser.add_argument("-p", "--pixels-per-block", type=int, default=4)
    parser.add_argument("-b", "--blocks-per-block", type=int, default=2)
    parser.add_argument("--lossy-threshold", type=float, default=0.1)
    args = parser.parse_args()
    paths = args.images or skimage_photos()
    with tempfile.TemporaryDirectory(prefix="tavok-bench-") as directory:
        rows = [measure(path, args, directory) for path in paths]
    print(f"Pixels per block {args.pixels_per_block}, blocks per block {args.blocks_per_block}.\n")
    print("Time in milliseconds (median of {} runs):\n".format(args.repeat))
    print(time_table(rows))
    print("\nFile sizes:\n")
    print(size_table(rows, args.lossy_threshold))


if __name__ == "__main__":
    main()
