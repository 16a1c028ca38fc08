"""Files appear complete or not at all."""

import contextlib
import os
import re
import stat
import uuid
from typing import Iterator, Optional

# The temporary file of a write to NAME: hidden, beside it, with a random part.
_TEMPORARY = re.compile(r"\.(?P<name>.+)\.[0-9a-f]{32}\.part")


def temporary_name(file_name: str) -> str:
    """A new name for the temporary file of a write to ``file_name``, in the same directory."""
    return f".{file_name}.{uuid.uuid4().hex}.part"


def temporary_of(file_name: str) -> Optional[str]:
    """The name whose temporary file ``file_name`` is, or None: what a write that was killed
    before its rename leaves behind."""
    match = _TEMPORARY.fullmatch(file_name)
    return match["name"] if match else None


def _new_file_beside(path: str) -> str:
    """Makes an empty temporary file beside ``path``: with the mode of the regular file that
    ``path`` names, or else as open() makes a file (0666 less the umask, which the system
    applies without the umask being read or set: it is the whole process's)."""
    directory, name = os.path.split(os.path.abspath(path))
    try:
        old = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        old = None
    while True:
        temporary = os.path.join(directory, temporary_name(name))
        try:
            handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        os.close(handle)
        try:
            if old is not None and stat.S_ISREG(old.st_mode):
                os.chmod(temporary, stat.S_IMODE(old.st_mode))
        except BaseException:
            os.remove(temporary)
            raise
        return temporary


@contextlib.contextmanager
def atomic_output(path: str) -> Iterator[str]:
    """Yields a temporary path beside ``path``; renames it to ``path`` only when the block succeeds.

    The temporary file lives in the same directory so that the final rename never crosses file
    systems, and a failure or an interruption leaves neither a partial file nor the temporary one.
    A file replaced keeps its permissions.
    """
    temporary = _new_file_beside(path)
    try:
        yield temporary
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)
        raise
