"""Python toolkit for block images: image files, encoding with statistics, decoding, block maps,
threshold tuning and PSNR, and block files read lazily (windows, overviews, Dask arrays), on top
of the ``tavok`` module and its native companion.

Examples
--------
>>> import numpy as np
>>> import tavok_tools
>>> image = np.random.default_rng(1).integers(0, 256, (20, 30, 3), dtype=np.uint8)
>>> encoded = tavok_tools.encode(image, color_threshold=0.0)
>>> bool((tavok_tools.decode(encoded.tree, rows=20, columns=30) == image).all())
True

The names below are the toolkit; its stage packages (``files``, ``trees``, ``large``,
``drawing``) are internal and may change, except ``tavok_tools.batch``.
"""

from typing import List

import tavok
from tavok_tools._native import leaves, render_window, squared_error, tree_stats
from tavok_tools.drawing.blockmap import block_map
from tavok_tools.drawing.rendering import decode
from tavok_tools.export.deep_zoom import to_deep_zoom
from tavok_tools.export.exported import Exported
from tavok_tools.export.ome_zarr import to_ome_zarr
from tavok_tools.files.errors import ImageFileError
from tavok_tools.files.images import ImageData, read_image, write_image
from tavok_tools.large.dask_arrays import to_dask_array, to_dask_multiscale
from tavok_tools.large.large_images import EncodedFile, encode_large
from tavok_tools.large.lazy_files import LazyBlockFile, open_block_file
from tavok_tools.trees.block_files import (
    BlockFile,
    ImageTrailer,
    block_file_from_bytes,
    from_bytes,
    is_compressed,
    load,
    load_block_file,
    read_image_trailer,
    save,
    to_bytes,
)
from tavok_tools.trees.canvas import Window, canvas_side, image_window
from tavok_tools.trees.encoding import Encoded, encode
from tavok_tools.trees.quality import psnr
from tavok_tools.trees.tuning import TargetError, Tuned, tune

__version__: str = tavok.__version__

__all__ = [
    "BlockFile",
    "Encoded",
    "EncodedFile",
    "Exported",
    "ImageData",
    "ImageFileError",
    "ImageTrailer",
    "LazyBlockFile",
    "TargetError",
    "Tuned",
    "Window",
    "__version__",
    "block_file_from_bytes",
    "block_map",
    "canvas_side",
    "decode",
    "encode",
    "encode_large",
    "from_bytes",
    "image_window",
    "is_compressed",
    "leaves",
    "load",
    "load_block_file",
    "open_block_file",
    "psnr",
    "read_image",
    "read_image_trailer",
    "render_window",
    "save",
    "squared_error",
    "to_bytes",
    "to_dask_array",
    "to_dask_multiscale",
    "to_deep_zoom",
    "to_ome_zarr",
    "tree_stats",
    "tune",
    "write_image",
]


def __dir__() -> List[str]:
    # The stage packages stay importable (the toolkit's modules import one another by them), but
    # are left out of what dir() and completion offer.
    return [*__all__, "batch"]
