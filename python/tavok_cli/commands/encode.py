"""tavok encode: images to block files."""

import argparse
import os
import sys
from collections import Counter
from concurrent.futures import Future, ProcessPoolExecutor, as_completed
from typing import Iterator, List, NamedTuple, Optional

from tavok_cli import blockfile
from tavok_cli.blockmap import draw_block_map
from tavok_cli.canvas import format_psnr, rendering_psnr
from tavok_cli.commands import encode_batch
from tavok_cli.errors import CliError, describe_error
from tavok_cli.images import image_format, is_image_name, read_image, write_image
from tavok_cli.options import TreeOptions, add_tree_options, positive_int, tree_options
from tavok_cli.progress import ProgressBar
from tavok_cli.trees import BLOCK_FILE_SUFFIX, build_tree, save_tree


class Job(NamedTuple):
    image: str
    output: str
    options: TreeOptions
    block_map: Optional[str]


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "encode",
        help="encode images into block files",
        description=(
            "Build the block tree of each image and save it as a block file. Prints one line per "
            "image: the raw image size (width x height x channels bytes), the file size, their "
            "ratio, the number of constant and pixel blocks, and the PSNR of the tree's rendering "
            "against the image. Grey, grey+alpha, RGB and RGBA images keep 1, 2, 3 and 4 channels; "
            "other modes are converted (palette to RGB or RGBA, CMYK to RGB, 16-bit grey to 8-bit)."
        ),
        usage="%(prog)s [options] IMAGE OUT\n       %(prog)s [options] -o DIR IMAGE [IMAGE ...]",
        epilog=(
            "examples:\n\n"
            "  tavok encode photo.jpg photo.bim --map photo-map.png\n"
            "  tavok encode -j 2 -o out/ *.png"
        ),
    )
    parser.add_argument(
        "inputs",
        nargs="+",
        metavar="IMAGE",
        help="image to encode; without -o, the last name is OUT, the block file to write",
    )
    parser.add_argument(
        "-o",
        "--output-dir",
        metavar="DIR",
        help=f"write DIR/NAME{BLOCK_FILE_SUFFIX} for each IMAGE named NAME.ext (DIR is created if needed)",
    )
    parser.add_argument(
        "-j", "--jobs", type=positive_int, default=1, metavar="N", help="worker processes (default: 1)"
    )
    parser.add_argument(
        "--map",
        metavar="MAP.png",
        help="also write the block map of the image (a single IMAGE only; see tavok map --help)",
    )
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show a progress bar on standard error "
        "(default: when it is a terminal and there are several images)",
    )
    encode_batch.add_arguments(parser)
    add_tree_options(parser)
    parser.set_defaults(run=run, prog=parser.prog)


def encode_one(job: Job) -> str:
    """Encodes one image; returns its result line. Runs in worker processes too."""
    image = read_image(job.image)
    tree = build_tree(image, job.options)
    data = save_tree(tree, job.output)
    counts = {kind: 0 for kind in blockfile.KINDS}
    for record in blockfile.records(data, job.output):
        counts[record.kind] += 1
    canvas = tree.to_numpy()
    if job.block_map is not None:
        write_image(draw_block_map(canvas, blockfile.leaves(data, job.output)), job.block_map)
    rows, columns, channels = image.shape
    return (
        f"{job.image} -> {job.output}: image {columns}x{rows}x{channels} = {image.nbytes} B, "
        f"file {len(data)} B, ratio {image.nbytes / len(data):.2f}:1, "
        f"{counts[blockfile.CONSTANT]} constant + {counts[blockfile.PIXEL]} pixel blocks, "
        f"PSNR {format_psnr(rendering_psnr(image, canvas))}"
    )


def plan_jobs(args: argparse.Namespace) -> List[Job]:
    options = tree_options(args)
    if args.output_dir is None:
        if len(args.inputs) != 2:
            raise CliError("give IMAGE and OUT, or several images with -o DIR")
        image, output = args.inputs
        if is_image_name(output):
            # Most likely two images meant for -o: never overwrite the second with a block file.
            raise CliError(f"OUT {output} has the name of an image; to encode several images, give -o DIR")
        if args.map is not None:
            image_format(args.map)
        return [Job(image, output, options, args.map)]
    if args.map is not None:
        raise CliError("--map works with a single IMAGE and OUT, not with -o")
    jobs: List[Job] = []
    for image in args.inputs:
        name = os.path.splitext(os.path.basename(image))[0] + BLOCK_FILE_SUFFIX
        jobs.append(Job(image, os.path.join(args.output_dir, name), options, None))
    for output, count in Counter(job.output for job in jobs).items():
        if count > 1:
            raise CliError(f"two images would both be written to {output}")
    try:
        os.makedirs(args.output_dir, exist_ok=True)
    except OSError as error:
        raise CliError(f"cannot create {args.output_dir}: {describe_error(error)}") from None
    return jobs


def _results(jobs: List[Job], workers: int) -> Iterator["Future[str]"]:
    """The finished result of each job, in the order they finish."""
    if workers == 1:
        for job in jobs:
            future: "Future[str]" = Future()
            try:
                future.set_result(encode_one(job))
            except CliError as error:
                future.set_exception(error)
            yield future
        return
    with ProcessPoolExecutor(max_workers=workers) as pool:
        yield from as_completed([pool.submit(encode_one, job) for job in jobs])


def run(args: argparse.Namespace) -> int:
    if encode_batch.wanted(args):
        return encode_batch.run(args)
    jobs = plan_jobs(args)
    if len(jobs) == 1:
        print(encode_one(jobs[0]))
        return 0
    progress = ProgressBar(len(jobs), enabled=args.progress)
    failures = 0
    progress.start()
    for result in _results(jobs, min(args.jobs, len(jobs))):
        try:
            progress.step(result.result())
        except CliError as error:
            # One bad image does not stop the others; the exit status tells.
            failures += 1
            progress.step(f"{args.prog}: error: {describe_error(error)}", sys.stderr)
    progress.finish()
    return 1 if failures else 0
