"""The tree parameters of a command line."""

import argparse
from typing import Optional

from tavok_cli.errors import UsageError
from tavok_cli.options import DEFAULT_THRESHOLD, TreeOptions


def tree_options(args: argparse.Namespace, threshold: float = DEFAULT_THRESHOLD) -> TreeOptions:
    given: Optional[float] = getattr(args, "threshold", None)
    exact = bool(getattr(args, "lossless", False))
    if exact and given is not None:
        # The lossless build uses no threshold: a -t beside it would be dropped without a word.
        raise UsageError("--lossless keeps every pixel and uses no threshold: leave out -t/--threshold")
    return TreeOptions(
        args.pixels_per_block,
        args.blocks_per_block,
        threshold if given is None else given,
        exact,
    )
