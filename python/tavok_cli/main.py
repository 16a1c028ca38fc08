"""Entry point of the ``tavok`` command."""

import argparse
import logging
import os
import sys
import textwrap
from typing import Any, List, NoReturn, Optional

import tavok
from tavok_cli.commands import convert, decode, encode, export, info, map, tune, view
from tavok_cli.errors import CliError, UsageError, describe_error, memory_message
from tavok_cli.printable import printable
from tavok_tools.files.errors import ImageFileError

_COMMANDS = (encode, decode, info, map, tune, view, convert, export)


class HelpFormatter(argparse.HelpFormatter):
    """Wraps each paragraph of a description on its own; keeps indented lines, such as examples,
    as they are written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        paragraphs = []
        for paragraph in text.split("\n\n"):
            if paragraph.startswith("  "):
                paragraphs.append("\n".join(indent + line for line in paragraph.splitlines()))
            else:
                paragraphs.append(
                    textwrap.fill(
                        " ".join(paragraph.split()), width, initial_indent=indent, subsequent_indent=indent
                    )
                )
        return "\n\n".join(paragraphs)


class ArgumentParser(argparse.ArgumentParser):
    """Reports a usage error on one line instead of the usage text and the error."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", HelpFormatter)
        super().__init__(*args, **kwargs)

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def build_parser() -> ArgumentParser:
    parser = ArgumentParser(
        prog="tavok",
        description=(
            "Store images as square trees of blocks, look inside the block files, and tune the threshold."
        ),
    )
    parser.add_argument("--version", action="version", version=f"tavok {tavok.__version__}")
    subparsers = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)
    for command in _COMMANDS:
        command.add_parser(subparsers)
    return parser


def parse_arguments(parser: ArgumentParser, argv: List[str]) -> argparse.Namespace:
    """Options may stand anywhere among a subcommand's positionals (tavok encode in.png -t 0.2 out.bim).

    argparse matches positionals greedily in runs between options, so a run that ends before
    the last positional leaves the rest unrecognised; parse_intermixed_args reads all options
    first and then every positional together. It cannot do so across subparsers, so the
    subcommand's own parser reads everything after the subcommand's name.
    """
    subparsers = next(action for action in parser._actions if isinstance(action, argparse._SubParsersAction))
    if argv and argv[0] in subparsers.choices:
        subparser: argparse.ArgumentParser = subparsers.choices[argv[0]]
        return subparser.parse_intermixed_args(argv[1:])
    # --version, --help, or a mistake that the top-level parser reports.
    return parser.parse_args(argv)


def quiet_library_event_loops() -> None:
    """Zarr 3 reads a region's chunks as tasks of an event loop of its own; when one chunk fails,
    its siblings are left pending, and asyncio logs each of them as destroyed when the process
    ends. The command has said what failed on its one line: those notes are not its messages."""
    asyncio_log = logging.getLogger("asyncio")
    if not any(isinstance(handler, logging.NullHandler) for handler in asyncio_log.handlers):
        asyncio_log.addHandler(logging.NullHandler())
    asyncio_log.propagate = False


def main(argv: Optional[List[str]] = None) -> int:
    quiet_library_event_loops()
    parser = build_parser()
    args = parse_arguments(parser, sys.argv[1:] if argv is None else argv)
    try:
        status: int = args.run(args)
        return status
    except UsageError as error:
        print(printable(f"{args.prog}: error: {describe_error(error)}"), file=sys.stderr)
        return 2
    except (CliError, ImageFileError) as error:
        print(printable(f"{args.prog}: error: {describe_error(error)}"), file=sys.stderr)
        return 1
    except MemoryError as error:
        # Outputs are renamed into place only when complete, so nothing partial is left behind.
        print(printable(f"{args.prog}: error: {memory_message(error)}"), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{args.prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of the output went away (tavok info x.bim | head -1); keep Python from
        # complaining again when it flushes standard output at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
