"""The compressed block file against PNG and WebP lossless: real photos, a screenshot-like image
and a mostly uniform large image, each built exactly (threshold 0, pixels per block 4, blocks per
block 2), compressed and decompressed on one thread by the C++ driver.

    cmake --preset release && cmake --build build/release -j2 --target codec_driver
    python bench/bench_codec.py [--driver build/release/codec_driver]
"""

import argparse
import io
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(__file__))
from real_photos import PHOTOS


def photos():
    import skimage

    for name in PHOTOS:
        with Image.open(os.path.join(os.path.dirname(skimage.__file__), "data", name)) as opened:
            yield name, np.asarray(opened.convert("RGB"))


def screenshot(side=1024):
    """Flat panels, bars and lines of text in a few UI colours."""
    image = Image.new("RGB", (side, side), (245, 246, 248))
    draw = ImageDraw.Draw(image)
    draw.rectangle((0, 0, side, 48), fill=(40, 44, 52))
    draw.rectangle((0, 48, 220, side), fill=(230, 232, 236))
    rng = np.random.default_rng(1)
    for row in range(70, side - 20, 22):
        words = " ".join(
            "".join(chr(97 + c) for c in rng.integers(0, 26, rng.integers(2, 9))) for _ in range(12)
        )
        draw.text((240, row), words, fill=(30, 30, 30))
        if row % 5 == 0:
            draw.rectangle((240, row, 400, row + 18), outline=(0, 120, 215))
    for row in range(80, 600, 40):
        draw.text((16, row), "Menu item %d" % row, fill=(60, 60, 60))
    return np.asarray(image)


def mostly_uniform(side=4096):
    image = np.full((side, side, 3), (200, 210, 220), np.uint8)
    image[1000:1300, 2000:2600] = np.random.default_rng(2).integers(0, 256, (300, 600, 3), dtype=np.uint8)
    return image


def encoded_size(image, **options):
    out = io.BytesIO()
    Image.fromarray(image).save(out, **options)
    return out.tell()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", default="build/release/codec_driver")
    arguments = parser.parse_args()
    import tavok_tools._native as native

    images = list(photos()) + [("screenshot", screenshot()), ("mostly uniform 4096", mostly_uniform())]
    totals = {"raw": 0, "bimz": 0, "png": 0, "webp": 0}
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for k, (_, image) in enumerate(images):
            tree = native.build(image, 4, 2, 0.0, threads=1)
            path = os.path.join(folder, "%d.bim" % k)
            with open(path, "wb") as file:
                file.write(native.to_bytes(tree, (image.shape[0], image.shape[1], 0.0, False)))
            paths.append(path)
        lines = subprocess.run([arguments.driver, *paths], check=True, capture_output=True, text=True).stdout
    print(
        "%-22s %9s %7s %7s %7s %9s %9s"
        % ("image", "raw MB", "/raw", "/PNG", "/WebP", "comp MB/s", "dec MB/s")
    )
    for (name, image), line in zip(images, lines.splitlines()):
        _, _, compressed, compress, decompress = line.split()
        raw = image.size
        png = encoded_size(image, format="PNG")
        webp = encoded_size(image, format="WEBP", lossless=True)
        print(
            "%-22s %9.2f %7.3f %7.3f %7.3f %9.0f %9.0f"
            % (
                name,
                raw / 1e6,
                int(compressed) / raw,
                int(compressed) / png,
                int(compressed) / webp,
                raw / float(compress) / 1e6,
                raw / float(decompress) / 1e6,
            )
        )
        if name in PHOTOS:
            totals["raw"] += raw
            totals["bimz"] += int(compressed)
            totals["png"] += png
            totals["webp"] += webp
    print(
        "photos together: /raw %.3f, /PNG %.3f, /WebP %.3f"
        % (totals["bimz"] / totals["raw"], totals["bimz"] / totals["png"], totals["bimz"] / totals["webp"])
    )


if __name__ == "__main__":
    main()
