"""The manifest of a batch: one CSV row per input image, written beside the block files."""

from __future__ import annotations

import csv
import dataclasses
import os
from typing import List, Optional, Sequence

from tavok_tools.atomic import atomic_output

MANIFEST_NAME = "manifest.csv"
FIELDS = (
    "source",
    "output",
    "width",
    "height",
    "channels",
    "pixels_per_block",
    "blocks_per_block",
    "color_threshold",
    "file_bytes",
    "psnr",
    "seconds",
    "error",
)


@dataclasses.dataclass(frozen=True)
class ManifestRow:
    """One input of a batch: width and height are the original image's columns and rows;
    ``error`` is empty when the image was encoded, and then the numbers describe its block file."""

    source: str
    output: str
    width: int
    height: int
    channels: int
    pixels_per_block: int
    blocks_per_block: int
    color_threshold: float
    file_bytes: int
    psnr: float
    seconds: float
    error: str = ""


def write_manifest(path: str, rows: Sequence[ManifestRow]) -> None:
    """Write the rows with a header line; the file appears complete or not at all."""
    with atomic_output(path) as temporary:
        with open(temporary, "w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file)
            writer.writerow(FIELDS)
            for row in rows:
                writer.writerow([getattr(row, name) for name in FIELDS])


def read_manifest(path: str) -> List[ManifestRow]:
    """The rows of a manifest; ValueError naming the file and line for a malformed one."""
    with open(path, newline="", encoding="utf-8") as file:
        reader = csv.reader(file)
        header = next(reader, None)
        if header is None or tuple(header) != FIELDS:
            raise ValueError(f"{path} is not a manifest: its first line must be {','.join(FIELDS)}")
        rows = []
        for line, values in enumerate(reader, start=2):
            try:
                rows.append(_row(values))
            except (TypeError, ValueError):
                raise ValueError(f"{path}, line {line}: not a manifest row") from None
    return rows


def _row(values: List[str]) -> ManifestRow:
    if len(values) != len(FIELDS):
        raise ValueError("wrong number of fields")
    fields = dict(zip(FIELDS, values))
    number = {field.name: field.type for field in dataclasses.fields(ManifestRow)}
    converted = {
        name: (int(text) if number[name] == "int" else float(text) if number[name] == "float" else text)
        if text != "" or number[name] == "str"
        else 0
        for name, text in fields.items()
    }
    return ManifestRow(**converted)  # type: ignore[arg-type]


def find_row(rows: Sequence[ManifestRow], manifest_path: str, block_file: str) -> Optional[ManifestRow]:
    """The row whose output is ``block_file``: the same path, either as written or relative to
    the manifest's directory, or failing that the same file name."""
    directory = os.path.dirname(os.path.abspath(manifest_path))
    target = os.path.abspath(block_file)
    for row in rows:
        if row.output and target in (os.path.abspath(row.output), os.path.join(directory, row.output)):
            return row
    named = [row for row in rows if os.path.basename(row.output) == os.path.basename(block_file)]
    return named[0] if len(named) == 1 else None
