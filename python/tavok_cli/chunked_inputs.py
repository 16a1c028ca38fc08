"""Images kept in chunked stores, opened without reading them: Zarr arrays (a local store, a folder
that Zarr opens, or a URL) and TIFFs, read a strip or tile at a time."""

import contextlib
import importlib.util
import os
from typing import Any, Iterator, Tuple

import numpy as np

from tavok_cli.errors import CliError, describe_error
from tavok_cli.tiff_image import TiffImage
from tavok_tools.files.extras import install_command
from tavok_tools.files.storage import is_url
from tavok_tools.large.chunked_sources import Pixels, source_shape
from tavok_tools.large.ome_zarr_images import ome_zarr_image

_TIFF_SUFFIXES = (".tif", ".tiff")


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
        raise CliError(
            f"reading Zarr stores and tiled TIFFs needs {name}: {install_command('large')}"
        ) from None


def _open_zarr(location: str) -> Any:
    zarr = _import("zarr")
    opened = zarr.open(location, mode="r")
    if not hasattr(opened, "dtype"):
        image = ome_zarr_image(location, opened)
        if image is not None:
            return image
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
    if not is_url(location) and not os.path.exists(full):
        raise CliError(f"cannot read {location}: no such file or directory")
    if is_tiff(location):
        _import("tifffile")
        with _reading(location):
            return TiffImage(full)
    with _reading(location):
        return _open_zarr(full)


def check_image(location: str, source: Any) -> Tuple[int, int, int]:
    """The (rows, columns, channels) of a chunked image, or a CliError when it is no image."""
    try:
        return source_shape(source, location)
    except (TypeError, ValueError) as error:
        raise CliError(describe_error(error)) from None


def read_whole(location: str, source: Any) -> Pixels:
    """All the pixels of a chunked image, checked by check_image first."""
    with _reading(location):
        return np.asarray(source[:])
