"""The OME-Zarr multiscales metadata of an image of axes c, y, x whose level k is the box
average of 2^k x 2^k pixels of level 0."""

from __future__ import annotations

from typing import Any, Dict, List

# OME-Zarr version: the Zarr format it is stored in.
ZARR_FORMATS = {"0.4": 2, "0.5": 3}

AXES: List[Dict[str, str]] = [
    {"name": "c", "type": "channel"},
    {"name": "y", "type": "space"},
    {"name": "x", "type": "space"},
]


def _dataset(level: int) -> Dict[str, Any]:
    step = float(1 << level)
    # A level pixel's centre lies in the middle of the level-0 pixels it averages.
    shift = (step - 1) / 2
    return {
        "path": str(level),
        "coordinateTransformations": [
            {"type": "scale", "scale": [1.0, step, step]},
            {"type": "translation", "translation": [0.0, shift, shift]},
        ],
    }


def multiscales_attributes(levels: int, version: str, name: str) -> Dict[str, Any]:
    """The attributes of the image's group: its one multiscale image of ``levels`` levels."""
    if version not in ZARR_FORMATS:
        raise ValueError(f"OME-Zarr version must be one of {', '.join(ZARR_FORMATS)}, not {version!r}")
    multiscale: Dict[str, Any] = {
        "name": name,
        "axes": AXES,
        "datasets": [_dataset(level) for level in range(levels)],
        "type": "mean",
        "metadata": {"description": "each level the mean of 2x2 pixels of the level below, rounded half up"},
    }
    if version == "0.4":
        return {"multiscales": [{"version": "0.4", **multiscale}]}
    return {"ome": {"version": "0.5", "multiscales": [multiscale]}}
