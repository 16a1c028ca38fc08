"""No output of a command may be one of its inputs: checked by file identity, so that another
name of the same file (a link, a path through another folder) is caught as well as its own."""

import os
from typing import Iterable, Optional, Tuple

from tavok_cli.errors import CliError
from tavok_tools.files.storage import is_url


def _identity(path: str) -> Optional[Tuple[int, int]]:
    """The device and inode of the file a local path names, through links; None for a URL or a
    path where nothing is yet."""
    if is_url(path):
        return None
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def refuse_overwriting_inputs(outputs: Iterable[Tuple[str, Optional[str]]], inputs: Iterable[str]) -> None:
    """Refuses, before anything is written, an output that is one of the inputs. ``outputs``
    pairs what the command line calls each output (OUT, --map, -o) with its path, or None."""
    sources = {identity: path for path in inputs if (identity := _identity(path)) is not None}
    for label, output in outputs:
        identity = None if output is None else _identity(output)
        if identity in sources:
            raise CliError(
                f"{label} {output} is the input {sources[identity]} itself; it would be overwritten"
            )
