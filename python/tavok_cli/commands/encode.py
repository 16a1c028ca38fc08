"""tavok encode: images to block files."""

import argparse
import os
import sys
from collections import Counter
from concurrent.futures import Future, ProcessPoolExecutor, as_completed
from typing import Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy as np
from tavok_tools.canvas import whole_canvas
from tavok_tools.errors import ImageFileError
from tavok_tools.images import image_format, is_image_file, read_image
from tavok_tools.manifest import MANIFEST_NAME, ManifestRow, write_manifest

from tavok_cli.canvas import format_psnr
from tavok_cli.commands import encode_batch
from tavok_cli.errors import CliError, describe_error
from tavok_cli.notes import print_conversion
from tavok_cli.options import TreeOptions, add_tree_options, positive_int, tree_options
from tavok_cli.outputs import add_max_pixels_option, check_pixel_limit, write_block_map
from tavok_cli.progress import ProgressBar
from tavok_cli.trees import BLOCK_FILE_SUFFIX, encode_image, save_tree


class Job(NamedTuple):
    image: str
    output: str
    options: TreeOptions
    block_map: Optional[str]
    max_pixels: int


class Result(NamedTuple):
    """What one image gave: its line, the note on its conversion if any, and its manifest row."""

    line: str
    note: Optional[str]
    row: ManifestRow


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "encode",
        help="encode images into block files",
        description=(
            "Build the block tree of each image and save it as a block file. Prints one line per "
            "image: the raw image size (width x height x channels bytes), the file size, their "
            "ratio, the number of constant and pixel blocks, and the PSNR of the tree's rendering "
            "against the image's pixels. Grey, grey+alpha, RGB and RGBA images keep 1, 2, 3 and 4 "
            "channels; other modes are converted, and a note on standard error says how: palette "
            "to RGB or RGBA, CMYK to RGB, 16-bit grey scaled from 16 bits (round(value / 257)), "
            "32-bit integer grey kept when its values lie in 0..255, scaled from 16 bits when they "
            "lie in 0..65535 and otherwise stretched from its minimum..maximum to 0..255, "
            "floating-point grey scaled from 0..1, rounded within 0..255 or stretched. With -o "
            f"DIR, {MANIFEST_NAME} in DIR lists every image with its original size, parameters, "
            "file size, PSNR and error, and tavok decode --manifest gives each image back at its "
            "size."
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
    add_max_pixels_option(parser)
    encode_batch.add_arguments(parser)
    add_tree_options(parser)
    parser.set_defaults(run=run, prog=parser.prog)


def encode_one(job: Job) -> Result:
    """Encodes one image; returns its result. Runs in worker processes too."""
    image = read_image(job.image)
    encoded = encode_image(image.pixels, job.options)
    if job.block_map is not None:
        # Refused before the block file is written, so that a refusal leaves no output at all.
        side = encoded.tree.resolution()
        check_pixel_limit(side, side, job.max_pixels)
    save_tree(encoded.tree, job.output)
    if job.block_map is not None:
        write_block_map(encoded.tree, whole_canvas(encoded.tree), 1, job.block_map, job.max_pixels)
    rows, columns, channels = encoded.shape
    raw_bytes = rows * columns * channels
    stats = encoded.stats
    file_bytes = stats["file_bytes"]
    line = (
        f"{job.image} -> {job.output}: image {columns}x{rows}x{channels} = {raw_bytes} B, "
        f"file {file_bytes} B, ratio {raw_bytes / file_bytes:.2f}:1, "
        f"{stats['nodes']['constant']} constant + {stats['nodes']['pixel']} pixel blocks, "
        f"PSNR {format_psnr(encoded.psnr)}"
    )
    row = ManifestRow(
        job.image,
        job.output,
        columns,
        rows,
        channels,
        encoded.pixels_per_block,
        encoded.blocks_per_block,
        encoded.color_threshold,
        file_bytes,
        encoded.psnr,
        encoded.seconds,
    )
    return Result(line, image.conversion, row)


def failed_row(job: Job, error: str) -> ManifestRow:
    options = job.options
    return ManifestRow(
        job.image, job.output, None, None, None, options.pixels_per_block, options.blocks_per_block,
        float(np.float32(options.threshold)), None, None, 0.0, error,
    )


def plan_jobs(args: argparse.Namespace) -> List[Job]:
    options = tree_options(args)
    if args.output_dir is None:
        if len(args.inputs) != 2:
            raise CliError("give IMAGE and OUT, or several images with -o DIR")
        image, output = args.inputs
        if not output.endswith(BLOCK_FILE_SUFFIX) and is_image_file(output):
            # Most likely two images meant for -o: never overwrite the second with a block file.
            raise CliError(f"OUT {output} has the name of an image; to encode several images, give -o DIR")
        if args.map is not None:
            image_format(args.map)
        return [Job(image, output, options, args.map, args.max_pixels)]
    if args.map is not None:
        raise CliError("--map works with a single IMAGE and OUT, not with -o")
    jobs: List[Job] = []
    for image in args.inputs:
        name = os.path.splitext(os.path.basename(image))[0] + BLOCK_FILE_SUFFIX
        jobs.append(Job(image, os.path.join(args.output_dir, name), options, None, args.max_pixels))
    for output, count in Counter(job.output for job in jobs).items():
        if count > 1:
            raise CliError(f"two images would both be written to {output}")
    try:
        os.makedirs(args.output_dir, exist_ok=True)
    except OSError as error:
        raise CliError(f"cannot create {args.output_dir}: {describe_error(error)}") from None
    return jobs


# The failures of one image that do not stop the others.
_IMAGE_FAILURES = (CliError, ImageFileError, MemoryError)


def _finished(future: "Future[Result]") -> Union[Result, BaseException]:
    try:
        return future.result()
    except _IMAGE_FAILURES as error:
        return error


def _outcomes(jobs: List[Job], workers: int) -> Iterator[Tuple[int, Union[Result, BaseException]]]:
    """Each job's index and its result or failure, in the order they finish."""
    if workers == 1:
        for index, job in enumerate(jobs):
            try:
                yield index, encode_one(job)
            except _IMAGE_FAILURES as error:
                yield index, error
        return
    with ProcessPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(encode_one, job): index for index, job in enumerate(jobs)}
        for future in as_completed(futures):
            yield futures[future], _finished(future)


def _failure_text(error: BaseException) -> str:
    return "not enough memory" if isinstance(error, MemoryError) else describe_error(error)


def run(args: argparse.Namespace) -> int:
    if encode_batch.wanted(args):
        return encode_batch.run(args)
    jobs = plan_jobs(args)
    if args.output_dir is None:
        result = encode_one(jobs[0])
        print_conversion(args.prog, jobs[0].image, result.note)
        print(result.line)
        return 0
    progress = ProgressBar(len(jobs), enabled=args.progress)
    rows: List[Optional[ManifestRow]] = [None] * len(jobs)
    failures = 0
    progress.start()
    for index, outcome in _outcomes(jobs, min(args.jobs, len(jobs))):
        if isinstance(outcome, Result):
            rows[index] = outcome.row
            if outcome.note is not None:
                progress.note(f"{args.prog}: note: {jobs[index].image}: {outcome.note}", sys.stderr)
            progress.step(outcome.line)
        else:
            # One bad image does not stop the others; the exit status and the manifest tell.
            failures += 1
            text = _failure_text(outcome)
            rows[index] = failed_row(jobs[index], text)
            progress.step(f"{args.prog}: error: {text}", sys.stderr)
    progress.finish()
    write_manifest(
        os.path.join(args.output_dir, MANIFEST_NAME), [row for row in rows if row is not None]
    )
    return 1 if failures else 0
