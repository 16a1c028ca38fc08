"""What tavok info will describe, and how."""

import argparse
import dataclasses


@dataclasses.dataclass(frozen=True)
class InfoPlan:
    block_file: str
    json: bool


def plan_info(args: argparse.Namespace) -> InfoPlan:
    return InfoPlan(args.block_file, args.json)
