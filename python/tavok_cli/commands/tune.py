"""tavok tune: the threshold that meets a file size or a PSNR, found by bisection on real builds."""

import argparse
import math
from typing import Callable, NamedTuple

import numpy as np

import tavok
from tavok_cli.canvas import format_psnr, rendering_psnr
from tavok_cli.errors import CliError
from tavok_cli.images import read_image
from tavok_cli.options import TreeOptions, add_tree_options, non_negative_float, positive_int
from tavok_cli.trees import build_tree, save_tree, tree_file_bytes

# Thresholds closer than this are not told apart; a photo's file size hardly changes within it.
_TOLERANCE = 1e-4


class Trial(NamedTuple):
    threshold: float
    file_bytes: int
    psnr: float
    tree: tavok.bim


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "tune",
        help="find the threshold for a file size or a PSNR",
        description=(
            "Build the tree of IMAGE at several thresholds, halving the interval each time, and "
            "print the threshold that meets the target: with --target-size the smallest threshold "
            "whose file has at most BYTES bytes (the best quality that fits), with --target-psnr the "
            "largest threshold whose rendering still reaches DB decibels (the smallest file that is "
            "good enough). The printed threshold can be passed to tavok encode --threshold as it is."
        ),
    )
    parser.add_argument("image", metavar="IMAGE", help="image to tune for")
    target = parser.add_mutually_exclusive_group(required=True)
    target.add_argument(
        "--target-size", type=positive_int, metavar="BYTES", help="largest block file size in bytes"
    )
    target.add_argument("--target-psnr", type=non_negative_float, metavar="DB", help="smallest PSNR in dB")
    parser.add_argument(
        "-o", "--output", metavar="OUT", help="also write the block file at the threshold found"
    )
    add_tree_options(parser, with_threshold=False)
    parser.set_defaults(run=run, prog=parser.prog)


def single_precision(value: float) -> float:
    """The threshold as the tree sees it: the module narrows it to a single-precision float."""
    return float(np.float32(value))


def search(
    evaluate: Callable[[float], Trial], meets: Callable[[Trial], bool], highest: float, size_target: bool
) -> Trial:
    """Bisects between a threshold that meets the target and one that does not.

    A larger threshold never gives a larger file, and in practice never a better PSNR, so the
    thresholds that meet a size target lie above those that miss it, and for a PSNR target below.
    """
    lowest_trial = evaluate(0.0)
    highest_trial = evaluate(highest)
    if size_target:
        if meets(lowest_trial):
            return lowest_trial
        if not meets(highest_trial):
            raise CliError(
                "no threshold gives a file that small: with every block one colour "
                f"it has {highest_trial.file_bytes} bytes"
            )
        good, bad = highest_trial, lowest_trial
    else:
        if meets(highest_trial):
            return highest_trial
        if not meets(lowest_trial):
            raise CliError(
                f"no threshold reaches that PSNR: threshold 0 gives {format_psnr(lowest_trial.psnr)}"
            )
        good, bad = lowest_trial, highest_trial
    while abs(good.threshold - bad.threshold) > _TOLERANCE:
        middle = single_precision((good.threshold + bad.threshold) / 2)
        if middle in (good.threshold, bad.threshold):
            break
        trial = evaluate(middle)
        if meets(trial):
            good = trial
        else:
            bad = trial
    return good


def run(args: argparse.Namespace) -> int:
    image = read_image(args.image)
    builds = 0

    def evaluate(threshold: float) -> Trial:
        nonlocal builds
        builds += 1
        tree = build_tree(image, TreeOptions(args.pixels_per_block, args.blocks_per_block, threshold))
        return Trial(threshold, len(tree_file_bytes(tree)), rendering_psnr(image, tree.to_numpy()), tree)

    # No region's intensities spread further than sqrt(channels): above it every block is flat.
    highest = single_precision(math.sqrt(image.shape[2]))
    if args.target_size is not None:
        best = search(evaluate, lambda trial: trial.file_bytes <= args.target_size, highest, size_target=True)
    else:
        best = search(evaluate, lambda trial: trial.psnr >= args.target_psnr, highest, size_target=False)
    line = (
        f"threshold {np.float32(best.threshold)!s}: "
        f"file {best.file_bytes} B, PSNR {format_psnr(best.psnr)} ({builds} builds)"
    )
    if args.output is not None:
        save_tree(best.tree, args.output)
        line += f", wrote {args.output}"
    print(line)
    return 0
