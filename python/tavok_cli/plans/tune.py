"""What tavok tune will look for."""

import argparse
import dataclasses
from typing import Optional


@dataclasses.dataclass(frozen=True)
class TunePlan:
    prog: str
    image: str
    target_size: Optional[int]
    target_psnr: Optional[float]
    pixels_per_block: int
    blocks_per_block: int
    output: Optional[str]  # the block file to write at the threshold found


def plan_tune(args: argparse.Namespace) -> TunePlan:
    return TunePlan(
        args.prog,
        args.image,
        args.target_size,
        args.target_psnr,
        args.pixels_per_block,
        args.blocks_per_block,
        args.output,
    )
