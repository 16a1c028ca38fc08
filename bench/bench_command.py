"""The `tavok` command against a plain script doing the same work: wall time and peak memory.

Both sides run as child processes, interleaved, and each child's peak resident memory comes from
os.wait4. Printed as ratios against the targets:

- `tavok encode IMAGE OUT` of a 4096 x 4096 photo-like JPEG against a script that decodes it with
  Pillow, builds the tree and saves it: time <= 1.3 x, peak <= decoded image + tree + 64 MiB;
- the same for an 18000 x 3400 panorama: time <= 1.5 x, the same memory bound;
- `tavok decode --crop` of the panorama's own window and `tavok map` of a window of it:
  peak <= output + tree + 64 MiB.

"tree" is the memory a tree holds once built, measured as the rise of a child's peak when it
loads the block file. The interpreter with NumPy and Pillow imported counts within the 64 MiB.

    python bench/bench_command.py [--repeat 3] [--quick]
"""

import argparse
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from typing import List, NamedTuple, Tuple

import numpy as np
from PIL import Image

MIB = 1 << 20
PARAMETERS = ("4", "2", "0.1")  # the command's defaults, spelt out for the script

PLAIN_ENCODE = """
import sys
import numpy as np
import tavok
from PIL import Image
source, output, ppb, bpb, threshold = sys.argv[1:]
with Image.open(source) as image:
    pixels = np.asarray(image)
tavok.bim(pixels, int(ppb), int(bpb), float(threshold)).save(output)
"""

# The resident memory of a process, before and after it loads a tree.
TREE_MEMORY = """
import sys
import numpy as np
import tavok
from PIL import Image

def resident():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))

before = resident()
tree = tavok.load(sys.argv[1])
print(before, resident() - before)
"""

# Runs one command and prints its wall time and peak resident memory. A child's peak counts
# the memory of the process it was started from, up to its exec, so the measured commands are
# started from this small launcher rather than from the benchmark, which holds large images.
LAUNCHER = """
import os, sys, time
started = time.perf_counter()
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ)
_, status, usage = os.wait4(pid, 0)
print(time.perf_counter() - started, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status))
"""


class Run(NamedTuple):
    seconds: float
    peak_bytes: int


def run(command: List[str]) -> Run:
    """Wall time and peak resident memory of one child process."""
    launched = subprocess.run(
        [sys.executable, "-S", "-c", LAUNCHER, *command], capture_output=True, text=True, check=True
    )
    lines = launched.stdout.splitlines()
    seconds, peak, status = lines[-1].split()
    if int(status) != 0:
        raise SystemExit(f"{' '.join(command)} failed: {launched.stderr}")
    return Run(float(seconds), int(peak))


def best_of(commands: List[List[str]], repeat: int) -> List[Run]:
    """Runs the commands in turn, repeat times; each one's best time and its highest peak."""
    runs: List[List[Run]] = [[] for _ in commands]
    for _ in range(repeat):
        for index, command in enumerate(commands):
            runs[index].append(run(command))
    return [Run(min(r.seconds for r in each), max(r.peak_bytes for r in each)) for each in runs]


def photo_like(rows: int, columns: int, seed: int = 0) -> np.ndarray:
    """Smooth shading, textured patches and hard-edged discs, built a band of rows at a time."""
    rng = np.random.default_rng(seed)
    waves = [(rng.uniform(0.5, 3.0), rng.uniform(0.5, 3.0), rng.uniform(0, 6.3)) for _ in range(3)]
    patches = [
        (*rng.integers(0, [rows, columns]), *rng.integers([rows // 16, columns // 16], [rows // 4, columns // 4]),
         rng.uniform(4, 30))
        for _ in range(12)
    ]
    discs = [(*rng.uniform(0, 1, 2), rng.uniform(0.02, 0.15), rng.uniform(0, 255, 3)) for _ in range(20)]
    image = np.empty((rows, columns, 3), np.uint8)
    scale = max(rows, columns)
    x = np.arange(columns, dtype=np.float32)[np.newaxis, :] / scale
    band = 512
    for top in range(0, rows, band):
        y = np.arange(top, min(rows, top + band), dtype=np.float32)[:, np.newaxis] / scale
        values = np.empty((y.shape[0], columns, 3), np.float32)
        for k, (fx, fy, phase) in enumerate(waves):
            values[:, :, k] = 110 + 70 * np.sin(2 * np.pi * fx * x + phase) * np.cos(2 * np.pi * fy * y)
        for patch_top, patch_left, height, width, spread in patches:
            lo, hi = max(patch_top, top), min(patch_top + height, top + y.shape[0])
            if lo < hi:
                region = values[lo - top : hi - top, patch_left : patch_left + width]
                region += rng.normal(0, spread, region.shape).astype(np.float32)
        for cy, cx, radius, colour in discs:
            inside = (y - cy * rows / scale) ** 2 + (x - cx * columns / scale) ** 2 < radius**2
            values[inside] = colour
        image[top : top + y.shape[0]] = np.clip(values, 0, 255).astype(np.uint8)
    return image


def tavok_command() -> str:
    installed = os.path.join(sysconfig.get_path("scripts"), "tavok")
    found = installed if os.path.exists(installed) else shutil.which("tavok")
    if found is None:
        raise SystemExit("the tavok command is not installed")
    return found


def tree_memory(block_file: str) -> Tuple[int, int]:
    """The interpreter's own peak with the imports, and what loading the tree adds to it."""
    out = subprocess.run([sys.executable, "-c", TREE_MEMORY, block_file], check=True, capture_output=True, text=True)
    interpreter, tree = (int(value) for value in out.stdout.split())
    return interpreter, tree


def report(label: str, value: float, limit: float, unit: str = "") -> bool:
    verdict = "ok" if value <= limit else "ABOVE TARGET"
    print(f"  {label:<46} {value:8.2f}{unit}  (target <= {limit:g}{unit})  {verdict}")
    return value <= limit


def bench_encode(name: str, rows: int, columns: int, time_limit: float, directory: str, repeat: int) -> bool:
    source = os.path.join(directory, f"{name}.jpg")
    Image.fromarray(photo_like(rows, columns)).save(source, quality=90)
    plain_out, command_out = os.path.join(directory, f"{name}-plain.bim"), os.path.join(directory, f"{name}.bim")
    tavok = tavok_command()
    plain, command = best_of(
        [
            [sys.executable, "-c", PLAIN_ENCODE, source, plain_out, *PARAMETERS],
            [tavok, "encode", source, command_out],
        ],
        repeat,
    )
    with open(plain_out, "rb") as a, open(command_out, "rb") as b:
        assert a.read() == b.read(), "the command and the script wrote different block files"
    interpreter, tree = tree_memory(command_out)
    image_bytes = rows * columns * 3
    bound = image_bytes + tree + 64 * MIB
    print(f"encode {columns}x{rows} JPEG ({os.path.getsize(source) / MIB:.1f} MiB file, "
          f"image {image_bytes / MIB:.0f} MiB, tree {tree / MIB:.0f} MiB, interpreter {interpreter / MIB:.0f} MiB)")
    print(f"  script  {plain.seconds:6.2f} s  peak {plain.peak_bytes / MIB:6.0f} MiB")
    print(f"  command {command.seconds:6.2f} s  peak {command.peak_bytes / MIB:6.0f} MiB")
    timely = report("time, command / script", command.seconds / plain.seconds, time_limit)
    small = report("peak, command / (image + tree + 64 MiB)", command.peak_bytes / bound, 1.0)
    # Pillow keeps an RGB pixel in four bytes; the command decodes into that layout and keeps it.
    pillow_bound = rows * columns * 4 + tree + 64 * MIB
    report("peak, command / (Pillow's image + tree + 64 MiB)", command.peak_bytes / pillow_bound, 1.0)
    return timely and small


def bench_window(directory: str, repeat: int) -> bool:
    block_file = os.path.join(directory, "panorama.bim")
    tavok = tavok_command()
    _, tree = tree_memory(block_file)
    ok = True
    cases = [
        ("decode --crop 18000x3400", ["decode", block_file, os.path.join(directory, "crop.png"), "--crop", "18000x3400"],
         18000 * 3400 * 3),
        ("decode --window 2000x1500+9000+15000",
         ["decode", block_file, os.path.join(directory, "window.png"), "--window", "2000x1500+9000+15000"], 2000 * 1500 * 3),
        ("map --window 2000x1500+9000+15000",
         ["map", block_file, os.path.join(directory, "map.png"), "--window", "2000x1500+9000+15000"], 2000 * 1500 * 3),
        ("map --crop 18000x3400", ["map", block_file, os.path.join(directory, "map-crop.png"), "--crop", "18000x3400"],
         18000 * 3400 * 3),
    ]
    for label, arguments, output_bytes in cases:
        (result,) = best_of([[tavok, *arguments]], repeat)
        bound = output_bytes + tree + 64 * MIB
        print(f"{label}: {result.seconds:.2f} s, peak {result.peak_bytes / MIB:.0f} MiB "
              f"(output {output_bytes / MIB:.0f} MiB, tree {tree / MIB:.0f} MiB)")
        ok &= report("peak / (output + tree + 64 MiB)", result.peak_bytes / bound, 1.0)
    return ok


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each side (default: %(default)s)")
    parser.add_argument("--quick", action="store_true", help="a 1024 x 1024 photo only, to try the benchmark out")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs")
    with tempfile.TemporaryDirectory(prefix="tavok-bench-") as directory:
        if args.quick:
            return 0 if bench_encode("photo", 1024, 1024, 1.3, directory, args.repeat) else 1
        ok = bench_encode("photo", 4096, 4096, 1.3, directory, args.repeat)
        ok &= bench_encode("panorama", 3400, 18000, 1.5, directory, args.repeat)
        ok &= bench_window(directory, args.repeat)
    print(f"load average {os.getloadavg()[0]:.2f} afterwards")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
