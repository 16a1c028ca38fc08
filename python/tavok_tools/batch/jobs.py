"""Encoding collections of images into block files, on a thread pool, a process pool or a Dask
cluster, from and to any file system that fsspec reaches.

Each image is one task: it reads the image, builds the tree, writes the block file atomically and
returns its manifest row. The manifest is written beside the block files at the end, and also when
the batch is interrupted, so that running the same batch again only encodes what is missing.
"""

from __future__ import annotations

import contextlib
import math
import os
import posixpath
from concurrent.futures import Executor, Future, ThreadPoolExecutor, as_completed
from typing import Any, Callable, Dict, Generator, Iterable, List, Optional, Sequence, Set, Tuple, Union

from tavok_tools.batch.manifest import MANIFEST_NAME, ManifestRow, parse_manifest, write_manifest
from tavok_tools.batch.one_image import EncodeJob, ImageReport, Reporter, encode_one, failure_text, trailer_of
from tavok_tools.files.atomic import kept_name, temporary_of
from tavok_tools.files.storage import (
    expand,
    filesystem,
    is_url,
    join,
    join_exactly,
)
from tavok_tools.large.executors import check_executor, is_dask_client
from tavok_tools.trees.block_files import (
    COMPRESSED_SUFFIX,
    FILE_START_BYTES,
    IMAGE_TRAILER_BYTES,
    trailer_of_ends,
)
from tavok_tools.trees.encoding import (
    DEFAULT_BLOCKS_PER_BLOCK,
    DEFAULT_COLOR_THRESHOLD,
    DEFAULT_PIXELS_PER_BLOCK,
)

BLOCK_FILE_SUFFIX = ".bim"

Progress = Callable[[ManifestRow], None]
# (index of the job, its report) for each job, as they finish.
_Finished = Generator[Tuple[int, "ImageReport"], None, None]


# --- planning and skipping ---------------------------------------------------------------------------


def _file_name(location: str) -> str:
    return posixpath.basename(location.replace(os.sep, "/"))


def plan_jobs(
    inputs: Union[str, Iterable[str]],
    output: str,
    *,
    pixels_per_block: int,
    blocks_per_block: int,
    color_threshold: float,
    threads: int = 1,
    exact: bool = False,
    max_pixels: Optional[int] = None,
    compress: bool = False,
) -> List[EncodeJob]:
    """One job per source image, each writing ``output``/NAME.bim for a source named NAME.ext
    (NAME.bimz, compressed, with ``compress``). ValueError when two sources would write one
    file, or a name would be read as another file."""
    if pixels_per_block < 1 or blocks_per_block < 1:
        raise ValueError("pixels_per_block and blocks_per_block must be at least 1")
    if threads < 0:
        raise ValueError(f"threads must be at least 0, not {threads}")
    if not (math.isfinite(color_threshold) and color_threshold >= 0):
        raise ValueError(f"color_threshold must be a finite number of at least 0, not {color_threshold}")
    sources = expand([inputs] if isinstance(inputs, str) else inputs)
    jobs: List[EncodeJob] = []
    written_by: Dict[str, str] = {}
    for source in sources:
        name = posixpath.splitext(_file_name(source))[0] + (
            COMPRESSED_SUFFIX if compress else BLOCK_FILE_SUFFIX
        )
        try:
            target = join_exactly(output, name)
        except ValueError as error:
            raise ValueError(
                f"{source}: its block file cannot be named {name} there: {error}; rename it"
            ) from None
        if target in written_by:
            raise ValueError(f"{written_by[target]} and {source} would both be written to {target}")
        written_by[target] = source
        jobs.append(
            EncodeJob(
                source,
                target,
                pixels_per_block,
                blocks_per_block,
                float(color_threshold),
                threads,
                exact,
                max_pixels,
                compress,
            )
        )
    return jobs


def _previous_rows(fs: Any, manifest_path: str, manifest_location: str) -> List[ManifestRow]:
    try:
        text = fs.cat_file(manifest_path).decode("utf-8")
    except FileNotFoundError:
        return []
    return parse_manifest(text, manifest_location)


def _changed_time(location: str) -> Optional[float]:
    """When a file was last written or put in place (a rename moves a file without changing its
    modification time), as its storage reports it; None where it reports neither."""
    try:
        if not is_url(location):
            status = os.stat(location)
            return max(status.st_mtime, status.st_ctime)
        fs, path = filesystem(location)
        info = fs.info(path)
    except (OSError, ValueError):
        return None
    for key in ("mtime", "LastModified", "last_modified", "updated", "created"):
        value = info.get(key)
        if isinstance(value, (int, float)):
            return float(value)
        if hasattr(value, "timestamp"):
            return float(value.timestamp())
    return None


def _done_before(job: EncodeJob, row: ManifestRow, sizes: Dict[str, int], fs: Any) -> bool:
    """Whether the manifest of an earlier run lists the job as done, with its file still there at
    the size it had and an image trailer that names the image and every parameter of the job,
    and its source not changed since the file was written. Otherwise the source is read again and
    the file kept only when the image gives its very bytes."""
    if not (
        row.ok
        and (row.source, row.pixels_per_block, row.blocks_per_block)
        == (job.source, job.pixels_per_block, job.blocks_per_block)
        and row.width is not None
        and row.height is not None
        and row.file_bytes is not None
        and sizes.get(_file_name(job.output)) == row.file_bytes
    ):
        return False
    source_changed, output_written = _changed_time(job.source), _changed_time(job.output)
    if source_changed is None or output_written is None or source_changed >= output_written:
        return False
    _, path = filesystem(job.output)
    size = row.file_bytes
    try:
        header = fs.cat_file(path, 0, FILE_START_BYTES)
        tail = fs.cat_file(path, size - IMAGE_TRAILER_BYTES, size)
        trailer = trailer_of_ends(header, tail, size, job.output)
    except (OSError, RuntimeError, ValueError):
        return False
    return trailer == trailer_of(job, row.height, row.width)


def _sizes_clearing_leftovers(fs: Any, root: str, names: Set[str]) -> Dict[str, int]:
    """The size of each file in the output folder by name; the temporary files that killed writes
    of ``names`` left behind are removed instead."""
    try:
        listing = fs.ls(root, detail=True)
    except FileNotFoundError:  # an object store's empty prefix
        return {}
    # A temporary name keeps only the start of a long name: what starts as one of ``names`` goes.
    kept = {kept_name(name) for name in names}
    sizes: Dict[str, int] = {}
    for info in listing:
        name = posixpath.basename(info["name"])
        if temporary_of(name) in kept:
            fs.rm_file(info["name"])
        else:
            sizes[name] = info["size"]
    return sizes


# --- running on an executor ----------------------------------------------------------------------


def _finished(job: EncodeJob, result: Callable[[], ImageReport]) -> ImageReport:
    """The task's report; a task that could not run at all (its worker died too often, its pool
    broke) gets a row with that error."""
    try:
        return result()
    except Exception as error:
        return ImageReport(job.row(seconds=0.0, error=failure_text(error)))


def _run_on_executor(executor: Executor, jobs: Sequence[EncodeJob]) -> _Finished:
    futures: Dict["Future[ImageReport]", int] = {
        executor.submit(encode_one, job): index for index, job in enumerate(jobs)
    }
    try:
        for future in as_completed(futures):
            index = futures[future]
            yield index, _finished(jobs[index], future.result)
    finally:
        for future in futures:
            future.cancel()


def _run_on_dask(client: Any, jobs: Sequence[EncodeJob]) -> _Finished:
    from distributed import as_completed as dask_as_completed

    # pure=False: a re-run must run again, not be served the result of an earlier identical task.
    futures = client.map(encode_one, list(jobs), pure=False)
    index_of = {future.key: index for index, future in enumerate(futures)}
    try:
        for future in dask_as_completed(futures):  # type: ignore[no-untyped-call]
            index = index_of[future.key]
            yield index, _finished(jobs[index], future.result)
    finally:
        client.cancel(futures)


def _run(executor: Any, jobs: Sequence[EncodeJob]) -> _Finished:
    if not jobs:
        return
    if executor is None:
        with ThreadPoolExecutor() as pool:
            yield from _run_on_executor(pool, jobs)
    elif is_dask_client(executor):
        yield from _run_on_dask(executor, jobs)
    else:
        check_executor(executor)
        yield from _run_on_executor(executor, jobs)


def encode_batch(
    inputs: Union[str, Iterable[str]],
    output: str,
    *,
    pixels_per_block: int = DEFAULT_PIXELS_PER_BLOCK,
    blocks_per_block: int = DEFAULT_BLOCKS_PER_BLOCK,
    color_threshold: float = DEFAULT_COLOR_THRESHOLD,
    executor: Any = None,
    progress: Optional[Progress] = None,
    threads: int = 1,
    reports: Optional[Reporter] = None,
    exact: bool = False,
    max_pixels: Optional[int] = None,
    compress: bool = False,
) -> List[ManifestRow]:
    """Encodes every image of ``inputs`` into a block file in the folder ``output``.

    An output that an earlier run finished (listed in its manifest at the same size, or a
    complete block file) is not written again when its image trailer names the same image and
    parameters. Block files and the
    manifest are written atomically, and the manifest is also written when the batch is
    interrupted, so the same call can be repeated until every row is done.

    Parameters
    ----------
    inputs : str or iterable of str
        Paths, globs or fsspec URLs (``s3://bucket/photos/*.jpg``, ``memory://in/a.png``,
        ``file:///data/b.png``). A glob that matches no file raises FileNotFoundError.
    output : str
        Folder or URL; the source NAME.ext becomes ``output``/NAME.bim, and the manifest
        ``output``/manifest.csv lists one row per source.
    pixels_per_block, blocks_per_block : int
        The block parameters of ``tavok.bim``; 4 and 2 by default, as for :func:`encode`.
    color_threshold : float
        The colour threshold of ``tavok.bim``; 0.1 by default, as for :func:`encode`.
    executor : concurrent.futures.Executor or dask.distributed.Client, optional
        Where the images are encoded; a thread pool by default. On a process pool or a Dask
        cluster the workers must be able to import tavok and reach the files.
    progress : callable, optional
        Called with each row as it is done, skipped rows included.
    threads : int
        The threads each image's calls may share their work among (0: every CPU). 1 by default,
        since the executor already runs as many images at once as it has workers; give about the
        CPUs divided by the workers when there are fewer workers than CPUs.
    reports : callable, optional
        Called with the ImageReport of each image as it is done, after ``progress``: its row,
        the note on its conversion and the leaves of its tree.
    exact : bool
        Build losslessly, as :func:`tavok_tools.encode` with ``exact=True``.
    max_pixels : int, optional
        An image of more pixels fails, before it is decoded (see ``read_image``).
    compress : bool
        Write compressed block files, ``output``/NAME.bimz.

    Returns
    -------
    list of ManifestRow
        One row per source image, in the order of ``inputs``. A row whose ``error`` is not empty
        is an image that failed; the others were encoded.

    Examples
    --------
    >>> from concurrent.futures import ThreadPoolExecutor
    >>> rows = encode_batch(["photos/*.png"], "s3://bucket/trees", pixels_per_block=4,
    ...                     blocks_per_block=2, color_threshold=0.1)  # doctest: +SKIP
    >>> [row.source for row in rows if not row.ok]  # doctest: +SKIP
    []
    """
    jobs = plan_jobs(
        inputs,
        output,
        pixels_per_block=pixels_per_block,
        blocks_per_block=blocks_per_block,
        color_threshold=color_threshold,
        threads=threads,
        exact=exact,
        max_pixels=max_pixels,
        compress=compress,
    )
    fs, root = filesystem(output)
    fs.makedirs(root, exist_ok=True)
    manifest_location = join(output, MANIFEST_NAME)
    manifest_path = posixpath.join(root, MANIFEST_NAME)
    previous = {row.output: row for row in _previous_rows(fs, manifest_path, manifest_location)}
    sizes = _sizes_clearing_leftovers(fs, root, {_file_name(job.output) for job in jobs})

    rows: Dict[int, ManifestRow] = {}

    def done_with(index: int, report: ImageReport) -> None:
        rows[index] = report.row
        if progress is not None:
            progress(report.row)
        if reports is not None:
            reports(report)

    to_run: List[int] = []
    for index, job in enumerate(jobs):
        row = previous.get(job.output)
        if row is not None and _done_before(job, row, sizes, fs):
            done_with(index, ImageReport(row, kept=True))
        else:
            to_run.append(index)
    try:
        # Closed at once on an interruption, so that no task is left queued behind it.
        with contextlib.closing(_run(executor, [jobs[index] for index in to_run])) as finished:
            for position, report in finished:
                done_with(to_run[position], report)
    finally:
        # Also on an interruption: the rows done so far let the next run skip their images.
        done = [rows[index] for index in sorted(rows)]
        ours = {job.output for job in jobs}
        others = [row for row in previous.values() if row.output not in ours]
        write_manifest(manifest_location, others + done)
    return done
