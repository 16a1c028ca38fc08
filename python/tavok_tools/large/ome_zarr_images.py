"""OME-Zarr images read as sources of large encodes: the multiscales metadata of the group (0.4
in its attributes, 0.5 under "ome") names level 0's array and its axes, and slices of it are read
in tavok's order (rows, columns, channels), one time point and one z-plane, without copying the
store."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np

_PLANE_AXES = ("t", "z")


def multiscales_of(attributes: Dict[str, Any]) -> Optional[List[Dict[str, Any]]]:
    """The multiscales list of an OME-Zarr group's attributes (0.4 or 0.5), or None."""
    found = attributes.get("ome", attributes).get("multiscales")
    return found if isinstance(found, list) and found else None


def _axis_names(multiscale: Dict[str, Any], dimensions: int) -> List[str]:
    axes = multiscale.get("axes")
    if axes is None:  # before 0.4 the axes were always t, c, z, y, x
        return ["t", "c", "z", "y", "x"][-dimensions:]
    return [axis["name"] if isinstance(axis, dict) else str(axis) for axis in axes]


class OmeZarrImage:
    """Level 0 of an OME-Zarr image with the shape (rows, columns, channels) that encode_large
    takes; slicing rows and columns reads only those chunks of the store."""

    def __init__(self, location: str, array: Any, names: List[str]) -> None:
        if len(names) != len(array.shape) or not {"y", "x"} <= set(names) or len(set(names)) != len(names):
            raise ValueError(
                f"{location}: OME-Zarr axes {names} do not name y and x of its {len(array.shape)}-dimensional level 0"
            )
        for name, length in zip(names, array.shape):
            if name in _PLANE_AXES and length != 1:
                kind = "time points" if name == "t" else "z-planes"
                raise ValueError(
                    f"{location} holds {length} {kind}; tavok encodes one time point and one z-plane"
                )
            if name not in (*_PLANE_AXES, "c", "y", "x"):
                raise ValueError(f"{location} has an axis {name!r}; tavok encodes axes t, c, z, y, x only")
        self.location = location
        self._array = array
        self._names = names
        self.dtype = array.dtype
        rows, columns = (array.shape[names.index(axis)] for axis in ("y", "x"))
        channels = array.shape[names.index("c")] if "c" in names else 1
        self.shape: Tuple[int, int, int] = (int(rows), int(columns), int(channels))

    def __getitem__(self, key: Union[slice, Tuple[slice, slice]]) -> np.ndarray:
        rows, columns = key if isinstance(key, tuple) else (key, slice(None))
        index = tuple(
            rows if name == "y" else columns if name == "x" else slice(None) if name == "c" else 0
            for name in self._names
        )
        kept = [name for name in self._names if name in ("y", "x", "c")]
        pixels = np.asarray(self._array[index])
        if "c" not in kept:
            return pixels[..., None] if kept == ["y", "x"] else pixels.T[..., None]
        return np.ascontiguousarray(pixels.transpose([kept.index(axis) for axis in ("y", "x", "c")]))


def ome_zarr_image(location: str, group: Any) -> Optional[OmeZarrImage]:
    """Level 0 of the OME-Zarr image that ``group`` (opened from ``location``) holds; None when
    its attributes have no multiscales."""
    multiscales = multiscales_of(dict(group.attrs))
    if multiscales is None:
        return None
    multiscale = multiscales[0]
    datasets = multiscale.get("datasets") or []
    if not datasets:
        raise ValueError(f"{location}: its OME-Zarr multiscales name no datasets")
    array = group[datasets[0]["path"]]
    return OmeZarrImage(location, array, _axis_names(multiscale, len(array.shape)))
