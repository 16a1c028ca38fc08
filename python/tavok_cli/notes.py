"""Notes on standard error about what the command did to an input."""

import sys
from typing import Optional

from tavok_cli.printable import printable


def print_conversion(prog: str, name: str, conversion: Optional[str]) -> None:
    """Says how an image file's pixels were converted to bytes, when they were."""
    if conversion is not None:
        print(printable(f"{prog}: note: {name}: {conversion}"), file=sys.stderr)


def print_unnamed_image(prog: str, name: str, side: int) -> None:
    """Says that a block file without an image trailer (as ``tavok.bim.save`` writes it) gives
    its whole square canvas, margins and all, since nothing says where its image lies."""
    print(
        printable(
            f"{prog}: note: {name} does not name its image (it has no image trailer), so the whole "
            f"canvas of {side}x{side} is drawn; give --crop WIDTHxHEIGHT for an image of that size"
        ),
        file=sys.stderr,
    )
