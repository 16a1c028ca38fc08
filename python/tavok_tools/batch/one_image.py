"""One image of a batch, as a task runs it wherever it runs: read, built, compared with what its
block file already holds and written only when it differs, reported as its manifest row."""

from __future__ import annotations

import dataclasses
import io
import time
from typing import Any, Callable, Dict, Optional

import numpy as np

from tavok_tools.batch.manifest import ManifestRow
from tavok_tools.files.errors import describe_error
from tavok_tools.files.images import ImageData, read_image
from tavok_tools.files.storage import filesystem, read_regular_file, write_atomically
from tavok_tools.trees.block_files import ImageTrailer, to_bytes
from tavok_tools.trees.encoding import encode


@dataclasses.dataclass(frozen=True)
class EncodeJob:
    """One image of a batch: where it is read, where its block file goes, the tree parameters,
    the threads its calls may share their work among (0: every CPU), the most pixels its
    image may have (None: no limit but Pillow's), and whether its block file is compressed."""

    source: str
    output: str
    pixels_per_block: int
    blocks_per_block: int
    color_threshold: float
    threads: int = 1
    exact: bool = False
    max_pixels: Optional[int] = None
    compress: bool = False

    def row(self, **values: Any) -> ManifestRow:
        """Its manifest row, with the numbers that were reached."""
        fields: Dict[str, Any] = {
            "width": None,
            "height": None,
            "channels": None,
            "file_bytes": None,
            "psnr": None,
        }
        fields.update(values)
        return ManifestRow(
            source=self.source,
            output=self.output,
            pixels_per_block=self.pixels_per_block,
            blocks_per_block=self.blocks_per_block,
            color_threshold=self.color_threshold,
            **fields,
        )


@dataclasses.dataclass(frozen=True)
class ImageReport:
    """What one image of a batch gave: its manifest row, and for a command to tell its user, the
    sentence on how its pixels were converted (None when they were not), the leaves of its tree
    (None when it was not read), and whether an earlier run's block file was kept."""

    row: ManifestRow
    conversion: Optional[str] = None
    constant_blocks: Optional[int] = None
    pixel_blocks: Optional[int] = None
    kept: bool = False


Reporter = Callable[[ImageReport], None]


def _read(data: bytes, source: str, max_pixels: Optional[int]) -> ImageData:
    stream = io.BytesIO(data)
    stream.name = source  # named in the error of an image that cannot be read
    return read_image(stream, max_pixels=max_pixels)


def failure_text(error: BaseException) -> str:
    return "not enough memory" if isinstance(error, MemoryError) else describe_error(error)


def _holds(fs: Any, path: str, data: bytes) -> bool:
    """Whether a regular file at ``path`` holds exactly ``data``: an earlier run's output that
    the image gives again, byte for byte, and need not be written again."""
    return read_regular_file(fs, path, len(data)) == data


def trailer_of(job: EncodeJob, rows: int, columns: int) -> ImageTrailer:
    """The image trailer that the job's block file carries."""
    return ImageTrailer(
        rows, columns, 0.0 if job.exact else float(np.float32(job.color_threshold)), job.exact
    )


def encode_one(job: EncodeJob) -> ImageReport:
    """Encodes one image and reports on it; any failure becomes its row's error. An output that
    already holds the very bytes of the image's block file is kept as it is. Runs on the batch's
    workers."""
    start = time.perf_counter()
    shape: Dict[str, int] = {}
    try:
        input_fs, input_path = filesystem(job.source)
        image = _read(input_fs.cat_file(input_path), job.source, job.max_pixels)
        pixels = image.pixels
        rows, columns, channels = pixels.shape
        shape = {"width": columns, "height": rows, "channels": channels}
        output_fs, output_path = filesystem(job.output)
        encoded = encode(
            pixels,
            job.pixels_per_block,
            job.blocks_per_block,
            job.color_threshold,
            threads=job.threads,
            exact=job.exact,
        )
        data = to_bytes(encoded.tree, encoded.trailer, compress=job.compress)
        # Built again, not trusted by its trailer: a source replaced by another image of the same
        # size would otherwise keep the other image's tree.
        kept = _holds(output_fs, output_path, data)
        if not kept:
            write_atomically(output_fs, output_path, data)
        stats, quality, file_bytes = encoded.stats, encoded.psnr, len(data)
    except Exception as error:  # one bad image must not stop the batch: its row tells
        row = job.row(**shape, seconds=time.perf_counter() - start, error=failure_text(error))
        return ImageReport(row)
    row = job.row(**shape, file_bytes=file_bytes, psnr=quality, seconds=time.perf_counter() - start)
    nodes = stats["nodes"]
    return ImageReport(row, image.conversion, nodes["constant"], nodes["pixel"], kept)
