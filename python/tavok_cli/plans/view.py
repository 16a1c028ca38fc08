"""What tavok view will serve, and where."""

import argparse
import dataclasses
import os
from typing import Optional

from tavok_cli.errors import UsageError
from tavok_cli.options import TreeOptions
from tavok_cli.plans.tree_options import tree_options
from tavok_cli.trees import BLOCK_FILE_SUFFIX, is_block_file


@dataclasses.dataclass(frozen=True)
class ViewPlan:
    prog: str
    input: str
    from_block_file: bool  # the page of a block file, else the page of an image
    output: Optional[str]  # the block file that the page of an image saves
    host: str
    port: int
    browser: bool
    tree: TreeOptions


def plan_view(args: argparse.Namespace) -> ViewPlan:
    from_block_file = is_block_file(args.input)
    if from_block_file:
        if args.output is not None:
            raise UsageError(
                "--output-file names the block file that the page of an image saves; a block file has none"
            )
        output = None
    else:
        # In the working directory, as the other commands write their outputs: never into the
        # folder of the image (a checkout's docs/, a camera's card) without being asked.
        name = os.path.splitext(os.path.basename(args.input))[0] + BLOCK_FILE_SUFFIX
        output = args.output or name
    return ViewPlan(
        args.prog, args.input, from_block_file, output, args.host, args.port, args.browser, tree_options(args)
    )
