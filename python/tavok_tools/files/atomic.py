"""Files appear complete or not at all.

Every output of the toolkit and the command follows one rule: a new file is made, and a regular
file is replaced by a new one beside it once every byte is written, also when the path is a
symbolic link (its target is replaced and the link stays). Anything else at the path (a
directory, a FIFO, a device, a socket) is refused before anything is written, so nothing that
is not a regular file is ever replaced.
"""

import contextlib
import os
import re
import secrets
import stat
from typing import Iterator, Optional

# The temporary file of a write to NAME, as the core names it: hidden, beside it, the first bytes
# of NAME and a random part, so that the longest names (255 bytes) still leave room for it.
_KEPT_NAME_BYTES = 64
_TEMPORARY = re.compile(r"\.(?P<name>.+)\.[0-9a-f]{8}\.tmp")
# What earlier versions named it: the whole name and a longer random part.
_EARLIER_TEMPORARY = re.compile(r"\.(?P<name>.+)\.[0-9a-f]{32}\.part")


def kept_name(file_name: str) -> str:
    """The start of ``file_name`` that its temporary file's name keeps: its first 64 bytes, cut
    between characters."""
    encoded = os.fsencode(file_name)
    kept = min(len(encoded), _KEPT_NAME_BYTES)
    while 0 < kept < len(encoded) and encoded[kept] & 0xC0 == 0x80:
        kept -= 1
    return os.fsdecode(encoded[:kept])


def temporary_name(file_name: str) -> str:
    """A new name for the temporary file of a write to ``file_name``, in the same directory."""
    return f".{kept_name(file_name)}.{secrets.randbits(32):08x}.tmp"


def temporary_of(file_name: str) -> Optional[str]:
    """The start of the name (what :func:`kept_name` keeps of it) whose temporary file
    ``file_name`` is, or None: what a write that was killed before its rename leaves behind."""
    match = _TEMPORARY.fullmatch(file_name)
    if match:
        return match["name"]
    earlier = _EARLIER_TEMPORARY.fullmatch(file_name)
    return kept_name(earlier["name"]) if earlier else None


def output_target(path: str) -> str:
    """The file that a write to ``path`` makes or replaces: ``path``, or the end of its chain of
    symbolic links. ValueError when something other than a regular file is there."""
    target = os.path.realpath(path)
    try:
        status = os.stat(target)
    except FileNotFoundError:
        return target
    if not stat.S_ISREG(status.st_mode):
        raise ValueError(
            f"{path} is not a regular file: an output is only written to a new file or over a regular one"
        )
    return target


def give_mode(temporary: str, target: str, most_mode: int) -> None:
    """Gives the new file ``temporary`` the permissions of the regular file ``target`` that it is
    to replace (its own when there is none), without the bits outside ``most_mode``."""
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        mode = os.stat(temporary).st_mode
    os.chmod(temporary, stat.S_IMODE(mode) & most_mode)


def _new_file_beside(target: str, most_mode: int) -> str:
    """Makes an empty temporary file beside ``target``: with the mode of the regular file there,
    or else as open() makes a file (0666 less the umask, which the system applies without the
    umask being read or set: it is the whole process's); never with bits beyond ``most_mode``."""
    directory, name = os.path.split(target)
    while True:
        temporary = os.path.join(directory, temporary_name(name))
        try:
            handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666 & most_mode)
        except FileExistsError:
            continue
        os.close(handle)
        try:
            give_mode(temporary, target, most_mode)
        except BaseException:
            os.remove(temporary)
            raise
        return temporary


@contextlib.contextmanager
def atomic_output(path: str, most_mode: int = 0o7777) -> Iterator[str]:
    """Yields a temporary path beside the file that ``path`` names (through symbolic links);
    renames it over that file only when the block succeeds.

    The temporary file lives in the same directory so that the final rename never crosses file
    systems, and a failure or an interruption leaves neither a partial file nor the temporary one.
    A file replaced keeps its permissions, and no file gets permission bits beyond
    ``most_mode``. ValueError, before anything is made, when ``path`` is not a new or regular
    file (:func:`output_target`).
    """
    target = output_target(path)
    temporary = _new_file_beside(target, most_mode)
    try:
        yield temporary
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temporary)
        raise
