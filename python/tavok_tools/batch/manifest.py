"""The manifest of a batch: one CSV row per source image, beside the block files it describes."""

from __future__ import annotations

import csv
import dataclasses
import io
import math
import os
from typing import Dict, Iterable, List, Optional, Sequence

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
    """What became of one source image. ``error`` is empty when its block file was written;
    otherwise it says what went wrong, and the numbers that were not reached are None."""

    source: str
    output: str
    width: Optional[int]
    height: Optional[int]
    channels: Optional[int]
    pixels_per_block: int
    blocks_per_block: int
    color_threshold: float
    file_bytes: Optional[int]
    psnr: Optional[float]
    seconds: float
    error: str = ""

    @property
    def ok(self) -> bool:
        return not self.error


# A spreadsheet runs a cell that begins with one of these as a formula (tab and carriage return
# lead into one); such text is written after a single quote, which spreadsheets show as text.
# A quote that begins the text is doubled, so that reading it back removes exactly one.
_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r", "'")


def _cell(value: object) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return "inf" if math.isinf(value) else repr(value)
    if isinstance(value, str) and value.startswith(_FORMULA_STARTS):
        return "'" + value
    return str(value)


def _text(cell: str) -> str:
    return cell[1:] if cell.startswith("'") else cell


def _optional(kind: type, text: str) -> object:
    return None if text == "" else kind(text)


def _size(cells: Dict[str, str], field: str) -> Optional[int]:
    """A width, height or channel count: empty, or a whole number of at least 1."""
    if cells[field] == "":
        return None
    size = int(cells[field])
    if size < 1:
        raise ValueError(f"{field} must be at least 1, not {size}")
    return size


def _row_from_cells(cells: Dict[str, str]) -> ManifestRow:
    return ManifestRow(
        source=_text(cells["source"]),
        output=_text(cells["output"]),
        width=_size(cells, "width"),
        height=_size(cells, "height"),
        channels=_size(cells, "channels"),
        pixels_per_block=int(cells["pixels_per_block"]),
        blocks_per_block=int(cells["blocks_per_block"]),
        color_threshold=float(cells["color_threshold"]),
        file_bytes=_optional(int, cells["file_bytes"]),  # type: ignore[arg-type]
        psnr=_optional(float, cells["psnr"]),  # type: ignore[arg-type]
        seconds=float(cells["seconds"]),
        error=_text(cells["error"]),
    )


def format_manifest(rows: Iterable[ManifestRow]) -> str:
    """The CSV text of the rows, header first."""
    text = io.StringIO()
    # Lines end in CR LF, as CSV has them: the writer quotes a cell that holds either.
    writer = csv.writer(text, lineterminator="\r\n")
    writer.writerow(FIELDS)
    for row in rows:
        writer.writerow(_cell(getattr(row, field)) for field in FIELDS)
    return text.getvalue()


def parse_manifest(text: str, name: str = "<manifest>") -> List[ManifestRow]:
    """The rows of a manifest's CSV text; ValueError names ``name`` and the line when it is not one."""
    reader = csv.DictReader(io.StringIO(text, newline=""))
    if tuple(reader.fieldnames or ()) != FIELDS:
        raise ValueError(f"{name} is not a manifest: its header is not {','.join(FIELDS)}")
    rows = []
    for cells in reader:
        try:
            rows.append(_row_from_cells(cells))
        except (TypeError, ValueError) as error:
            raise ValueError(f"{name}, line {reader.line_num} ({_text(cells['source'])}): {error}") from None
    return rows


def read_manifest(location: str) -> List[ManifestRow]:
    """The rows of the manifest at a local path or a URL such as s3://bucket/out/manifest.csv."""
    from tavok_tools.files.storage import filesystem

    fs, path = filesystem(location)
    return parse_manifest(fs.cat_file(path).decode("utf-8"), location)


def write_manifest(location: str, rows: Iterable[ManifestRow]) -> None:
    """Writes the manifest to a local path or URL; it replaces an earlier one at once, never
    leaving a half-written file under its name."""
    from tavok_tools.files.storage import filesystem, write_atomically

    fs, path = filesystem(location)
    write_atomically(fs, path, format_manifest(rows).encode("utf-8"))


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
