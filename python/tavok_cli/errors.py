"""The one kind of failure that the command reports as a plain message."""


class CliError(Exception):
    """A problem with the user's input or files, reported on one line without a traceback."""


def describe_error(error: BaseException) -> str:
    """A short text for an exception from the system or a library, on one line."""
    if isinstance(error, OSError) and error.strerror:
        text = error.strerror[:1].lower() + error.strerror[1:]
    else:
        text = str(error) or type(error).__name__
    return " ".join(text.split())
