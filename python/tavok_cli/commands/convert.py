"""tavok convert: a block file as the other kind, plain or compressed, of the same tree."""

import argparse
import os

from tavok_cli.errors import CliError, describe_error
from tavok_cli.overwrites import refuse_overwriting_inputs
from tavok_cli.plans.convert import plan_convert
from tavok_cli.printable import printable
from tavok_cli.trees import save_tree
from tavok_tools.files.errors import out_of_memory
from tavok_tools.trees.block_files import FILE_START_BYTES, is_compressed, load_block_file


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "convert",
        help="turn a plain block file into a compressed one, or back",
        description=(
            "Write the tree of the block file IN, with its image trailer, as a block file of the "
            "other kind: a plain IN becomes a compressed OUT and a compressed IN a plain OUT, unless "
            "OUT's name (*.bimz compressed, *.bim plain) or --compress or --plain says which. The "
            "compressed file decompresses to the plain one byte for byte; OUT appears whole or "
            "not at all."
        ),
        epilog="examples:\n\n  tavok convert photo.bim photo.bimz\n  tavok convert photo.bimz photo.bim",
    )
    parser.add_argument("source", metavar="IN", help="block file to convert, plain or compressed")
    parser.add_argument("output", metavar="OUT", help="block file to write")
    parser.add_argument("--compress", action="store_true", help="write a compressed block file")
    parser.add_argument("--plain", action="store_true", help="write a plain block file")
    parser.set_defaults(run=run, prog=parser.prog)


def _starts_compressed(path: str) -> bool:
    try:
        with open(path, "rb") as file:
            return is_compressed(file.read(FILE_START_BYTES))
    except OSError as error:
        raise CliError(f"cannot read {path}: {describe_error(error)}") from None


def run(args: argparse.Namespace) -> int:
    plan = plan_convert(args, _starts_compressed(args.source))
    refuse_overwriting_inputs([("OUT", plan.output)], [plan.source])
    with out_of_memory(f"converting {plan.source}", "convert holds its whole tree; free memory for it"):
        try:
            tree, trailer = load_block_file(plan.source)
        except (OSError, RuntimeError) as error:
            raise CliError(f"cannot read {plan.source}: {describe_error(error)}") from None
        save_tree(tree, plan.output, trailer, plan.compress)
    kind = "compressed" if plan.compress else "plain"
    before, after = os.path.getsize(plan.source), os.path.getsize(plan.output)
    print(printable(f"{plan.source} -> {plan.output}: {kind}, {before} B -> {after} B"))
    return 0
