"""The one kind of failure that the command reports as a plain message."""

from tavok_tools.files.errors import describe_error

__all__ = ["CliError", "UsageError", "describe_error"]


class CliError(Exception):
    """A problem with the user's input or files, reported on one line without a traceback."""


class UsageError(CliError):
    """A command line that asks for what no command line can: the command exits with status 2,
    as for the mistakes that argparse finds."""
