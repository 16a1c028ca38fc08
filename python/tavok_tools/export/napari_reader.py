"""napari's reader of block files (declared in napari.yaml beside this file): ``napari FILE.bim``
opens the file lazily as a multiscale image of its canvas, each level read where napari looks;
the second reader adds the block map as another layer."""

from __future__ import annotations

import os
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np

from tavok_tools.drawing.blockmap import block_map
from tavok_tools.large.dask_arrays import to_dask_multiscale
from tavok_tools.large.lazy_files import LazyBlockFile, open_block_file

LayerData = Tuple[Any, Dict[str, Any], str]
Reader = Callable[[str], List[LayerData]]
BLOCK_FILE_SUFFIX = ".bim"
_CHUNKS = 512


def _block_file_path(path: Union[str, List[str]]) -> Optional[str]:
    if isinstance(path, list):
        return None if len(path) != 1 else _block_file_path(path[0])
    return path if str(path).endswith(BLOCK_FILE_SUFFIX) else None


def image_layer(block_file: LazyBlockFile) -> LayerData:
    """The canvas at steps 1, 2, 4, ... as one multiscale image layer."""
    name = os.path.basename(block_file.source)
    levels = to_dask_multiscale(block_file, chunks=_CHUNKS)
    return (levels, {"name": name, "multiscale": True, "rgb": block_file.channels in (3, 4)}, "image")


def _map_chunk(_empty: Any, block_file: LazyBlockFile, block_info: Any = None) -> np.ndarray:
    (top, bottom), (left, right), _ = block_info[None]["array-location"]
    # One picture pixel for each pixel: the layer lies over the image layer.
    return block_map(block_file, top=top, left=left, rows=bottom - top, columns=right - left, scale=1)


def block_map_layer(block_file: LazyBlockFile) -> LayerData:
    """The block map of the canvas (outlines of every leaf over the rendering), drawn chunk by
    chunk where napari looks."""
    import dask.array as da

    side = block_file.resolution()
    template = da.empty((side, side, 3), chunks=(_CHUNKS, _CHUNKS, 3), dtype=np.uint8)
    picture = da.map_blocks(  # type: ignore[no-untyped-call]
        _map_chunk, template, block_file=block_file, dtype=np.uint8, meta=np.empty((0, 0, 3), np.uint8)
    )
    name = os.path.basename(block_file.source) + " block map"
    return (picture, {"name": name, "rgb": True, "visible": True, "opacity": 0.6}, "image")


def read_block_file(path: str) -> List[LayerData]:
    return [image_layer(open_block_file(path))]


def read_block_file_with_map(path: str) -> List[LayerData]:
    block_file = open_block_file(path)
    return [image_layer(block_file), block_map_layer(block_file)]


def get_reader(path: Union[str, List[str]]) -> Optional[Reader]:
    """npe2's reader of one block file: its multiscale image."""
    return read_block_file if _block_file_path(path) else None


def get_reader_with_map(path: Union[str, List[str]]) -> Optional[Reader]:
    """npe2's reader of one block file: its multiscale image and its block map."""
    return read_block_file_with_map if _block_file_path(path) else None
