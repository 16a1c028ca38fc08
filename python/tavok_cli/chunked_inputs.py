"""Images kept in chunked stores, opened without reading them: Zarr arrays (a local store, a folder
that Zarr opens, or a URL) and tiled TIFFs through tifffile's Zarr view."""

import contextlib
import importlib.util
import os
from typing import Any, Iterator, Optional, Tuple

import numpy as np

from tavok_cli.errors import CliError, describe_error
from tavok_tools.chunked_sources import Pixels, source_shape
from tavok_tools.storage import is_url

_TIFF_SUFFIXES = (".tif", ".tiff")
_LARGE_EXTRA = 'pip install "tavok[large]"'


def is_zarr(location: str) -> bool:
    """Whether IMAGE names a Zarr store, or an array in a store's group (scan.zarr/0)."""
    trimmed = location.rstrip("/").lower()
    return trimmed.endswith(".zarr") or ".zarr/" in trimmed


def is_store(location: str) -> bool:
    """Whether IMAGE is read through Zarr: a Zarr store by its name, or a folder."""
    return is_zarr(location) or os.path.isdir(location)


def is_tiff(location: str) -> bool:
    return location.lower().endswith(_TIFF_SUFFIXES)


def has_tifffile() -> bool:
    return importlib.util.find_spec("tifffile") is not None


def _import(name: str) -> Any:
    try:
        return __import__(name)
    except ImportError:
        raise CliError(f"reading Zarr stores and tiled TIFFs needs {name}: {_LARGE_EXTRA}") from None


class TiffImage:
    """A TIFF's first image (at full size) through tifffile's Zarr view, opened again in each process that reads
    it: the view holds a file and a lock, which do not travel to a Dask worker."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._array: Optional[Any] = None
        array = self._opened()
        self.shape: Tuple[int, ...] = tuple(array.shape)
        self.dtype = array.dtype

    def _opened(self) -> Any:
        if self._array is None:
            tifffile, zarr = _import("tifffile"), _import("zarr")
            # Level 0: the full image of a pyramid, whose other levels are smaller copies.
            self._array = zarr.open(tifffile.imread(self.path, aszarr=True, level=0), mode="r")
        return self._array

    def __getitem__(self, key: Any) -> Any:
        return self._opened()[key]

    def __getstate__(self) -> Any:
        return {**self.__dict__, "_array": None}


def _open_zarr(location: str) -> Any:
    zarr = _import("zarr")
    opened = zarr.open(location, mode="r")
    if not hasattr(opened, "dtype"):
        names = ", ".join(sorted(opened.array_keys())) or "none"
        raise ValueError(f"{location} is a Zarr group, not an array; name one of its arrays ({names})")
    return opened


@contextlib.contextmanager
def _reading(location: str) -> Iterator[None]:
    try:
        yield
    except CliError:
        raise
    except Exception as error:  # the stores raise errors of many kinds of their own
        raise CliError(f"cannot read {location}: {describe_error(error)}") from None


def open_chunked(location: str) -> Any:
    """The image at location, read only as its parts are asked for; a CliError naming the extra
    when zarr or tifffile is missing, or saying why the store cannot be opened."""
    # Dask workers may run in other folders than the command.
    full = location if is_url(location) else os.path.abspath(location)
    with _reading(location):
        return TiffImage(full) if is_tiff(location) else _open_zarr(full)


def check_image(location: str, source: Any) -> Tuple[int, int, int]:
    """The (rows, columns, channels) of a chunked image, or a CliError when it is no image."""
    try:
        return source_shape(source)
    except (TypeError, ValueError) as error:
        raise CliError(f"{location}: {describe_error(error)}") from None


def read_whole(location: str, source: Any) -> Pixels:
    """All the pixels of a chunked image, checked by check_image first."""
    with _reading(location):
        return np.asarray(source[:])
