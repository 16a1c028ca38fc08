"""tavok encode -o DIR: many images through tavok_tools.batch, in threads of this process or on a
Dask cluster, from and to local paths or URLs, ending with the manifest beside the block files."""

import argparse
import contextlib
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Dict, Iterator

from tavok_cli.canvas import format_psnr
from tavok_cli.errors import CliError, describe_error
from tavok_cli.overwrites import refuse_overwriting_inputs
from tavok_cli.plans.encode import EncodePlan
from tavok_cli.printable import printable
from tavok_cli.progress import ProgressBar
from tavok_tools.batch.jobs import encode_batch, plan_jobs
from tavok_tools.batch.manifest import MANIFEST_NAME
from tavok_tools.batch.one_image import ImageReport
from tavok_tools.files.extras import install_command
from tavok_tools.files.storage import is_url, join
from tavok_tools.large.executors import available_cpus

# How long a scheduler may take to answer before the command gives up on it.
CONNECT_SECONDS = 5.0

ADDRESS_HELP = (
    "encode on the Dask cluster whose scheduler listens at ADDRESS (such as tcp://10.0.0.5:8786), "
    "or whose scheduler file is ADDRESS (a .json file); needs the dask and fsspec extras. IMAGE, "
    "-o and the workers' view of them must agree: give URLs (s3://..., gs://...) or paths on a "
    "file system that every worker mounts. With a single IMAGE and OUT, the pieces of its "
    "streaming construction are built there instead, each read by its worker from the store. "
    f"A scheduler that does not answer within {CONNECT_SECONDS:g} seconds is reported unreachable"
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--dask", metavar="ADDRESS", help=ADDRESS_HELP)


def result_line(report: ImageReport) -> str:
    """The line of an encoded image: its sizes, the ratio of raw to file bytes, its leaves when
    they are known, and the PSNR of the tree's rendering."""
    row = report.row
    assert row.width is not None and row.height is not None and row.channels is not None
    assert row.file_bytes is not None and row.psnr is not None  # the row of an encoded image
    raw_bytes = row.width * row.height * row.channels
    line = (
        f"{row.source} -> {row.output}: image {row.width}x{row.height}x{row.channels} = {raw_bytes} B, "
        f"file {row.file_bytes} B, ratio {raw_bytes / row.file_bytes:.2f}:1, "
    )
    if report.constant_blocks is not None:
        line += f"{report.constant_blocks} constant + {report.pixel_blocks} pixel blocks, "
    line += f"PSNR {format_psnr(row.psnr)}"
    return line + (", kept from an earlier run" if report.kept else "")


def _error_line(prog: str, report: ImageReport) -> str:
    row = report.row
    error = row.error if row.source in row.error else f"{row.source}: {row.error}"
    return f"{prog}: error: {error}"


def _batch_error(error: Exception) -> CliError:
    """A failure of the whole batch as a message, naming the file it concerns."""
    text = describe_error(error)
    filename = getattr(error, "filename", None)
    if isinstance(error, OSError) and filename is not None and str(filename) not in text:
        text = f"{filename}: {text}"
    return CliError(text)


def connect_timeout() -> float:
    """Seconds to wait for the scheduler: Dask's 30 seconds would leave a mistyped address
    unanswered that long, so at most CONNECT_SECONDS (a lower setting of Dask's is kept)."""
    import dask
    from dask.utils import parse_timedelta

    configured = parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), default="seconds")
    return min(float(configured), CONNECT_SECONDS)


def connect(address: str) -> Any:
    try:
        from distributed import Client
    except ImportError:
        raise CliError(f"--dask needs Dask: {install_command('dask')}") from None
    timeout = connect_timeout()
    try:
        if address.endswith(".json"):
            return Client(scheduler_file=address, timeout=timeout)  # type: ignore[no-untyped-call]
        return Client(address, timeout=timeout)  # type: ignore[no-untyped-call]
    except (OSError, ValueError) as error:
        raise CliError(f"cannot reach the Dask scheduler at {address}: {describe_error(error)}") from None


@contextlib.contextmanager
def _executor(plan: EncodePlan) -> Iterator[Any]:
    """The Dask client, or a pool of -j threads: the heavy calls release the interpreter lock, so
    threads of this process encode images at once."""
    if plan.dask is not None:
        with connect(plan.dask) as client:
            yield client
    else:
        with ThreadPoolExecutor(max_workers=plan.jobs) as pool:
            yield pool


def _threads_per_image(plan: EncodePlan) -> int:
    """The threads one image's calls may use: on a cluster one per worker thread; here the CPUs
    shared among the images encoded at once, so that together they do not oversubscribe them."""
    return 1 if plan.dask is not None else max(1, available_cpus() // plan.jobs)


def run(plan: EncodePlan) -> int:
    """Encodes the plan's images into its folder, ending with the manifest; 1 when any failed."""
    options = plan.tree
    parameters: Dict[str, Any] = {
        "pixels_per_block": options.pixels_per_block,
        "blocks_per_block": options.blocks_per_block,
        "color_threshold": options.threshold,
        "exact": options.exact,
        "threads": _threads_per_image(plan),
        "max_pixels": plan.max_pixels,
        "compress": plan.compress,
    }
    inputs, output = list(plan.sources), plan.output
    try:
        jobs = plan_jobs(inputs, output, **parameters)
        total = len(jobs)
    except (ImportError, OSError, ValueError) as error:
        raise _batch_error(error) from None

    # Every block file and the manifest, against every image.
    outputs = [("-o", job.output) for job in jobs] + [("the manifest", join(output, MANIFEST_NAME))]
    refuse_overwriting_inputs(outputs, [job.source for job in jobs])
    progress = ProgressBar(total, enabled=plan.progress)

    def show(report: ImageReport) -> None:
        if not report.row.ok:
            # One bad image does not stop the others; the exit status and the manifest tell.
            progress.step(_error_line(plan.prog, report), sys.stderr)
            return
        if report.conversion is not None:
            progress.note(f"{plan.prog}: note: {report.row.source}: {report.conversion}", sys.stderr)
        progress.step(result_line(report))

    progress.start()
    try:
        with _executor(plan) as executor:
            rows = encode_batch(inputs, output, executor=executor, reports=show, **parameters)
    except (ImportError, OSError, ValueError) as error:
        raise _batch_error(error) from None
    finally:
        progress.finish()
    if is_url(output) or plan.dask is not None:
        # Beside the block files, but where that is may not be plain from the command line.
        print(printable(f"manifest: {join(output, MANIFEST_NAME)}"))
    return 1 if any(not row.ok for row in rows) else 0
