"""What tavok map will draw, and where to."""

import argparse
import dataclasses
from typing import Optional

from tavok_cli.options import TreeOptions
from tavok_cli.plans.tree_options import tree_options
from tavok_cli.plans.window_choice import WindowChoice, window_choice
from tavok_cli.trees import is_block_file


@dataclasses.dataclass(frozen=True)
class MapPlan:
    prog: str
    input: str
    from_block_file: bool  # else INPUT is an image, built into a tree with the tree options
    output: str
    scale: Optional[int]  # None: the toolkit's default for the tree and the window
    window: WindowChoice
    max_pixels: int
    tree: TreeOptions


def plan_map(args: argparse.Namespace) -> MapPlan:
    return MapPlan(
        args.prog,
        args.input,
        is_block_file(args.input),
        args.output,
        args.scale,
        window_choice(args),
        args.max_pixels,
        tree_options(args),
    )
