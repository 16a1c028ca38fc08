"""The one kind of failure that the command reports as a plain message."""

from tavok_tools.files.errors import describe_error

__all__ = ["CliError", "describe_error"]


class CliError(Exception):
    """A problem with the user's input or files, reported on one line without a traceback."""
