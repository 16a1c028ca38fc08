"""tavok encode on a Dask cluster, or with images and block files given as URLs: the batch runs
through tavok_tools.batch and ends with the manifest beside the block files."""

import argparse
import contextlib
import os
import sys
from concurrent.futures import ProcessPoolExecutor
from typing import Any, Dict, Iterator, List

from tavok_tools.batch import encode_batch, plan_jobs
from tavok_tools.manifest import MANIFEST_NAME, ManifestRow
from tavok_tools.storage import is_url, join

from tavok_cli.canvas import format_psnr
from tavok_cli.errors import CliError, describe_error
from tavok_cli.options import tree_options
from tavok_cli.progress import ProgressBar

ADDRESS_HELP = (
    "encode on the Dask cluster whose scheduler listens at ADDRESS (such as tcp://10.0.0.5:8786), "
    "or whose scheduler file is ADDRESS (a .json file); needs the dask and fsspec extras. IMAGE, "
    "-o and the workers' view of them must agree: give URLs (s3://..., gs://...) or paths on a "
    "file system that every worker mounts"
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--dask", metavar="ADDRESS", help=ADDRESS_HELP)


def wanted(args: argparse.Namespace) -> bool:
    """Whether the command line asks for a Dask cluster or names a URL."""
    locations = [*args.inputs, args.output_dir or ""]
    return args.dask is not None or any(is_url(location) for location in locations)


def _absolute(location: str) -> str:
    # Workers may run in other folders than the command: they get local paths in full.
    return location if is_url(location) else os.path.abspath(location)


def _connect(address: str) -> Any:
    try:
        from distributed import Client
    except ImportError:
        raise CliError('--dask needs Dask: pip install "tavok[dask]"') from None
    try:
        if address.endswith(".json"):
            return Client(scheduler_file=address)  # type: ignore[no-untyped-call]
        return Client(address)  # type: ignore[no-untyped-call]
    except (OSError, ValueError) as error:
        raise CliError(f"cannot reach the Dask scheduler at {address}: {describe_error(error)}") from None


def _result_line(row: ManifestRow) -> str:
    assert row.psnr is not None  # the row of an encoded image has every number
    return (
        f"{row.source} -> {row.output}: image {row.width}x{row.height}x{row.channels}, "
        f"file {row.file_bytes} B, PSNR {format_psnr(row.psnr)}"
    )


def _error_line(prog: str, row: ManifestRow) -> str:
    error = row.error if row.source in row.error else f"{row.source}: {row.error}"
    return f"{prog}: error: {error}"


@contextlib.contextmanager
def _executor(args: argparse.Namespace) -> Iterator[Any]:
    """The Dask client, a process pool for -j N, or None for the default thread pool."""
    if args.dask is not None:
        with _connect(args.dask) as client:
            yield client
    elif args.jobs > 1:
        with ProcessPoolExecutor(max_workers=args.jobs) as pool:
            yield pool
    else:
        yield None


def run(args: argparse.Namespace) -> int:
    if args.output_dir is None:
        raise CliError("give -o OUT, the folder or URL of the block files")
    if args.map is not None:
        raise CliError("--map works with a single IMAGE and OUT, not with --dask or URLs")
    options = tree_options(args)
    parameters: Dict[str, Any] = dict(
        pixels_per_block=options.pixels_per_block,
        blocks_per_block=options.blocks_per_block,
        color_threshold=options.threshold,
    )
    inputs: List[str] = list(args.inputs)
    output: str = args.output_dir
    if args.dask is not None:
        inputs, output = [_absolute(location) for location in inputs], _absolute(output)
    try:
        total = len(plan_jobs(inputs, output, **parameters))
    except (ImportError, OSError, ValueError) as error:
        raise CliError(describe_error(error)) from None

    progress = ProgressBar(total, enabled=args.progress)

    def show(row: ManifestRow) -> None:
        if row.ok:
            progress.step(_result_line(row))
        else:
            progress.step(_error_line(args.prog, row), sys.stderr)

    progress.start()
    try:
        with _executor(args) as executor:
            rows = encode_batch(inputs, output, executor=executor, progress=show, **parameters)
    except (ImportError, OSError, ValueError) as error:
        raise CliError(describe_error(error)) from None
    finally:
        progress.finish()
    print(f"manifest: {join(output, MANIFEST_NAME)}")
    return 1 if any(not row.ok for row in rows) else 0
