"""The tree parameters of a command line."""

import argparse

from tavok_cli.options import DEFAULT_THRESHOLD, TreeOptions


def tree_options(args: argparse.Namespace, threshold: float = DEFAULT_THRESHOLD) -> TreeOptions:
    return TreeOptions(
        args.pixels_per_block,
        args.blocks_per_block,
        getattr(args, "threshold", threshold),
        getattr(args, "lossless", False),
    )
