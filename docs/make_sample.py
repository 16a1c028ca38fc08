"""Makes docs/sample.png, the sample photo of the README and the documentation site, from
scikit-image's "chelsea" picture.

Chelsea the cat, photographed by Stefan van der Walt, is released under CC0 (no copyright
restrictions) and ships with scikit-image (pip install scikit-image). The sample is that photo
scaled down to 256 x 170, so that it nearly fills a canvas of side 256.
"""

import importlib.util
import os

from PIL import Image

SAMPLE_SIZE = (256, 170)


def main() -> None:
    spec = importlib.util.find_spec("skimage")
    if spec is None or not spec.submodule_search_locations:
        raise SystemExit("needs scikit-image: pip install scikit-image")
    photo = os.path.join(spec.submodule_search_locations[0], "data", "chelsea.png")
    output = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.png")
    with Image.open(photo) as image:
        image.convert("RGB").resize(SAMPLE_SIZE, Image.LANCZOS).save(output, optimize=True)
    print(f"wrote {output}")


if __name__ == "__main__":
    main()
