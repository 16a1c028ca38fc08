"""Notes on standard error about what the command did to an input."""

import sys
from typing import Optional

from tavok_cli.printable import printable


def print_conversion(prog: str, name: str, conversion: Optional[str]) -> None:
    """Says how an image file's pixels were converted to bytes, when they were."""
    if conversion is not None:
        print(printable(f"{prog}: note: {name}: {conversion}"), file=sys.stderr)
