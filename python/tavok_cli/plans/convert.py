"""What tavok convert will write: the block file IN as the other kind, or the kind OUT's name
or an option asks for."""

import argparse
import dataclasses

from tavok_cli.errors import CliError
from tavok_tools.trees.block_files import COMPRESSED_SUFFIX


@dataclasses.dataclass(frozen=True)
class ConvertPlan:
    source: str
    output: str
    compress: bool  # the output compressed; else plain


def plan_convert(args: argparse.Namespace, source_compressed: bool) -> ConvertPlan:
    """``source_compressed`` tells IN's kind, from its first bytes."""
    if args.compress and args.plain:
        raise CliError("give --compress or --plain, not both")
    if args.compress or args.plain:
        compress = bool(args.compress)
    elif args.output.endswith(COMPRESSED_SUFFIX):
        compress = True
    elif args.output.endswith(".bim"):
        compress = False
    else:
        compress = not source_compressed
    return ConvertPlan(args.source, args.output, compress)
