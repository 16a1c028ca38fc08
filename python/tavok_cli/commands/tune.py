"""tavok tune: the threshold that meets a file size or a PSNR, found by bisection on real builds."""

import argparse

import numpy as np

from tavok_cli.canvas import format_psnr
from tavok_cli.errors import CliError
from tavok_cli.notes import print_conversion
from tavok_cli.options import add_tree_options, non_negative_float, positive_int
from tavok_cli.overwrites import refuse_overwriting_inputs
from tavok_cli.plans.tune import plan_tune
from tavok_cli.printable import printable
from tavok_cli.trees import save_tree
from tavok_tools.files.images import read_image
from tavok_tools.trees.tuning import TargetError, tune


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "tune",
        help="find the threshold for a file size or a PSNR",
        description=(
            "Build the tree of IMAGE at several thresholds, halving the interval each time, and "
            "print the threshold that meets the target: with --target-size the smallest threshold "
            "whose file has at most BYTES bytes (the best quality that fits), with --target-psnr the "
            "largest threshold whose rendering still reaches DB decibels (the smallest file that is "
            "good enough). Each build is measured in memory, without saving or rendering it. The "
            "printed threshold can be passed to tavok encode --threshold as it is."
        ),
    )
    parser.add_argument("image", metavar="IMAGE", help="image to tune for")
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument(
        "--target-size", type=positive_int, metavar="BYTES", help="largest block file size in bytes"
    )
    target.add_argument("--target-psnr", type=non_negative_float, metavar="DB", help="smallest PSNR in dB")
    parser.add_argument(
        "--output-file",
        "-o",
        "--output",
        dest="output",
        metavar="BLOCKFILE",
        help="also write the block file at the threshold found (-o and --output are kept for "
        "scripts that spell it so)",
    )
    add_tree_options(parser, with_threshold=False)
    parser.set_defaults(run=run, prog=parser.prog)


def run(args: argparse.Namespace) -> int:
    plan = plan_tune(args)
    refuse_overwriting_inputs([("--output-file", plan.output)], [plan.image])
    image = read_image(plan.image)
    print_conversion(plan.prog, plan.image, image.conversion)
    try:
        tuned = tune(
            image.pixels,
            target_size=plan.target_size,
            target_psnr=plan.target_psnr,
            pixels_per_block=plan.pixels_per_block,
            blocks_per_block=plan.blocks_per_block,
        )
    except (TargetError, ValueError) as error:
        raise CliError(str(error)) from None
    encoded = tuned.encoded
    line = (
        f"threshold {np.float32(tuned.threshold)!s}: "
        f"file {encoded.file_bytes} B, PSNR {format_psnr(encoded.psnr)} ({tuned.builds} builds)"
    )
    if plan.output is not None:
        save_tree(encoded.tree, plan.output, encoded.trailer)
        line += f", wrote {plan.output}"
    print(printable(line))
    if tuned.note is not None:
        print(printable(f"note: {tuned.note}"))
    return 0
