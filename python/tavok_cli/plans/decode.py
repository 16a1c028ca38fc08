"""What tavok decode will render, and where to."""

import argparse
import dataclasses
from typing import Optional

from tavok_cli.plans.window_choice import WindowChoice, window_choice


@dataclasses.dataclass(frozen=True)
class DecodePlan:
    prog: str
    block_file: str
    output: str
    window: WindowChoice
    manifest: Optional[str]  # the manifest that gives the image's size in place of --crop
    step: int
    max_pixels: int


def plan_decode(args: argparse.Namespace) -> DecodePlan:
    return DecodePlan(
        args.prog,
        args.block_file,
        args.output,
        window_choice(args),
        args.manifest,
        args.step,
        args.max_pixels,
    )
