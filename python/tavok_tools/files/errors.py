"""The toolkit's own exceptions for image files it cannot read or write."""

from __future__ import annotations

import contextlib
from typing import Iterator, Type


class ImageFileError(OSError):
    """An image file that cannot be read or written; the message names the file and says why.

    An OSError, as Pillow's and NumPy's own errors of files are; a missing file, a folder or a
    file the process may not open is also a FileNotFoundError, an IsADirectoryError or a
    PermissionError."""


class ImageFileNotFoundError(ImageFileError, FileNotFoundError):
    """An image file that does not exist."""


class ImageFileIsADirectoryError(ImageFileError, IsADirectoryError):
    """A folder where an image file was expected."""


class ImageFilePermissionError(ImageFileError, PermissionError):
    """An image file that the process may not read or write."""


def image_file_error(message: str, cause: BaseException) -> ImageFileError:
    """The ImageFileError of ``message``, of the standard subclass that ``cause`` is of."""
    kinds: tuple[tuple[Type[OSError], Type[ImageFileError]], ...] = (
        (FileNotFoundError, ImageFileNotFoundError),
        (IsADirectoryError, ImageFileIsADirectoryError),
        (PermissionError, ImageFilePermissionError),
    )
    for standard, chosen in kinds:
        if isinstance(cause, standard):
            return chosen(message)
    return ImageFileError(message)


def describe_error(error: BaseException) -> str:
    """A short text for an exception from the system or a library, on one line."""
    if isinstance(error, OSError) and error.strerror:
        text = error.strerror[:1].lower() + error.strerror[1:]
    else:
        text = str(error) or type(error).__name__
    return " ".join(text.split())


def _first_reason(error: MemoryError) -> str:
    """What the first of a chain of MemoryErrors said: the native code's bare "std::bad_alloc"."""
    while isinstance(error.__cause__, MemoryError):
        error = error.__cause__
    return describe_error(error)


@contextlib.contextmanager
def out_of_memory(doing: str, advice: str) -> Iterator[None]:
    """Raise a MemoryError again as one that says what ran out and what to do: "out of memory
    while {doing} (std::bad_alloc): {advice}"."""
    try:
        yield
    except MemoryError as error:
        raise MemoryError(f"out of memory while {doing} ({_first_reason(error)}): {advice}") from error
