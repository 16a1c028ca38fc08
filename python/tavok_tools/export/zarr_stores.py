"""Zarr groups and arrays written the same way through Zarr 2 (which writes format 2 only) and
Zarr 3 (formats 2 and 3). Zarr is imported only here, when a store is first written."""

from __future__ import annotations

import threading
from typing import Any, Dict, Optional, Tuple

COMPRESSORS = ("zstd", "blosc")
_LEVEL = 3
_EXPORT_EXTRA = 'pip install "tavok[export]"'


def zarr_module() -> Any:
    try:
        import zarr
    except ImportError:
        raise ImportError(f"writing OME-Zarr needs zarr: {_EXPORT_EXTRA}") from None
    return zarr


def zarr_major() -> int:
    return int(zarr_module().__version__.split(".")[0])


def check_zarr_format(zarr_format: int) -> None:
    """ValueError when the installed Zarr cannot write ``zarr_format``."""
    if zarr_format == 3 and zarr_major() < 3:
        raise ValueError(
            f"OME-Zarr 0.5 is stored in Zarr format 3, which zarr {zarr_module().__version__} cannot write: "
            'install zarr 3 or later, or write OME-Zarr 0.4 (version="0.4")'
        )


def _codec(compressor: str, zarr_format: int) -> Any:
    if compressor not in COMPRESSORS:
        raise ValueError(f"compressor must be one of {', '.join(COMPRESSORS)}, not {compressor!r}")
    if zarr_format == 3:
        from zarr.codecs import BloscCodec, ZstdCodec

        return (
            ZstdCodec(level=_LEVEL)
            if compressor == "zstd"
            else BloscCodec(cname="zstd", clevel=_LEVEL, shuffle="shuffle")
        )
    import numcodecs  # type: ignore[import-untyped]

    return (
        numcodecs.Zstd(level=_LEVEL)
        if compressor == "zstd"
        else numcodecs.Blosc("zstd", _LEVEL, numcodecs.Blosc.SHUFFLE)
    )


def _store_options(storage_options: Dict[str, Any]) -> Dict[str, Any]:
    # Zarr refuses storage options for a local path.
    return {"storage_options": storage_options} if storage_options else {}


def create_group(location: str, zarr_format: int, storage_options: Dict[str, Any]) -> Any:
    """A new, empty group at ``location``."""
    zarr = zarr_module()
    if zarr_major() < 3:
        return zarr.open_group(location, mode="w", **_store_options(storage_options))
    return zarr.open_group(location, mode="w", zarr_format=zarr_format, **_store_options(storage_options))


def create_array(
    group: Any, name: str, shape: Tuple[int, ...], chunks: Tuple[int, ...], compressor: str, zarr_format: int
) -> None:
    """An array of uint8 in ``group``, its chunks compressed with ``compressor``, those of Zarr
    format 2 in nested folders as OME-Zarr 0.4 asks."""
    codec = _codec(compressor, zarr_format)
    if zarr_major() < 3:
        group.create_dataset(
            name,
            shape=shape,
            chunks=chunks,
            dtype="u1",
            compressor=codec,
            dimension_separator="/",
            fill_value=0,
        )
    elif zarr_format == 2:
        group.create_array(
            name,
            shape=shape,
            chunks=chunks,
            dtype="uint8",
            compressors=codec,
            chunk_key_encoding={"name": "v2", "separator": "/"},
            fill_value=0,
        )
    else:
        group.create_array(
            name,
            shape=shape,
            chunks=chunks,
            dtype="uint8",
            compressors=codec,
            dimension_names=("c", "y", "x"),
            fill_value=0,
        )


# Arrays opened for writing in this process, by location: the tasks of one export share them.
_OPENED: Dict[Tuple[str, str], Any] = {}
_OPENED_LOCK = threading.Lock()


def open_array(location: str, name: str, storage_options: Optional[Dict[str, Any]]) -> Any:
    """The array ``name`` of the group at ``location``, opened for writing once per process. It
    writes every chunk it is given: leave out those that hold only the fill value."""
    key = (location, name)
    with _OPENED_LOCK:
        array = _OPENED.get(key)
        if array is None:
            array = zarr_module().open_array(
                location.rstrip("/") + "/" + name, mode="r+", **_store_options(storage_options or {})
            )
            # Zarr 3 compares each chunk with the fill value on its one event loop thread, which
            # all the tasks' writes wait for; the writers leave out the empty chunks themselves.
            if hasattr(array, "with_config"):
                array = array.with_config({"write_empty_chunks": True})
            _OPENED[key] = array
        return array


def forget_arrays(location: str) -> None:
    """Drops the arrays of ``location`` opened by :func:`open_array`, once it is written."""
    with _OPENED_LOCK:
        for key in [key for key in _OPENED if key[0] == location]:
            del _OPENED[key]
