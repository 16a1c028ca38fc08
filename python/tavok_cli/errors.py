"""The one kind of failure that the command reports as a plain message."""

from tavok_tools.files.errors import describe_error

__all__ = ["CliError", "UsageError", "describe_error", "memory_message"]


class CliError(Exception):
    """A problem with the user's input or files, reported on one line without a traceback."""


class UsageError(CliError):
    """A command line that asks for what no command line can: the command exits with status 2,
    as for the mistakes that argparse finds."""


def memory_message(error: MemoryError) -> str:
    """The line of a MemoryError: the toolkit's, which says what ran out and what to do, or
    "not enough memory" and what the native code or NumPy said."""
    text = " ".join(str(error).split())
    if text.startswith("out of memory"):
        return text
    return f"not enough memory ({text})" if text else "not enough memory"
