"""The errors of block files as the standard exceptions that a Python user catches.

The ``tavok`` module reports every failure to read or write a block file as RuntimeError. The
toolkit raises the same message as a class that is both that RuntimeError (so that code written
for the module keeps working) and the exception Python itself raises for the same failure:
FileNotFoundError, IsADirectoryError, PermissionError or OSError for the file, ValueError for
its content.
"""

from __future__ import annotations

import contextlib
import os
from typing import Iterator, Optional, Type

from tavok_tools.files.file_kinds import other_file_kind


class BlockFileError(RuntimeError, ValueError):
    """A block file whose bytes are not a block file that ``tavok.load`` accepts."""


class BlockFileOSError(RuntimeError, OSError):
    """A block file that the system cannot read or write."""


class BlockFileNotFoundError(BlockFileOSError, FileNotFoundError):
    """A block file that does not exist, or a folder to write it in that does not."""


class BlockFileIsADirectoryError(BlockFileOSError, IsADirectoryError):
    """A folder where a block file was expected."""


class BlockFilePermissionError(BlockFileOSError, PermissionError):
    """A block file that the process may not read or write."""


def _class_for(path: Optional[str], message: str, writing: bool) -> Type[RuntimeError]:
    # The core's messages of the system's failures begin "Error opening/reading/writing file";
    # every other message is about the bytes.
    if not message.startswith("Error") or path is None:
        return BlockFileError
    target = os.path.dirname(os.path.abspath(path)) if writing and not os.path.isdir(path) else path
    if not os.path.lexists(target):
        return BlockFileNotFoundError
    if os.path.isdir(path):
        return BlockFileIsADirectoryError
    if not os.access(target, os.W_OK if writing else os.R_OK):
        return BlockFilePermissionError
    return BlockFileOSError


def _named_for_what_it_is(path: str, message: str) -> str:
    """The module's message, or for an image or a Zarr store what it is and how to encode it."""
    kind = other_file_kind(path)
    if kind is None:
        return message
    return f"{path} is {kind}, not a block file: encode it with tavok encode"


@contextlib.contextmanager
def standard_errors(path: Optional[str] = None, writing: bool = False) -> Iterator[None]:
    """Raise the RuntimeError of a block file at ``path`` (None: bytes in memory) again as its
    standard class, with the same message, except for a file read that is an image or a Zarr store:
    the message says so. Errors of other kinds pass unchanged."""
    try:
        yield
    except RuntimeError as error:
        if isinstance(error, (BlockFileError, BlockFileOSError)):
            raise
        message = str(error)
        kind = _class_for(path, message, writing)
        raise kind(message if path is None or writing else _named_for_what_it_is(path, message)) from None
