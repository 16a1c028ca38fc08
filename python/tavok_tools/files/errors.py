"""The toolkit's own exception for image files it cannot read or write."""


class ImageFileError(Exception):
    """An image file that cannot be read or written; the message names the file and says why."""


def describe_error(error: BaseException) -> str:
    """A short text for an exception from the system or a library, on one line."""
    if isinstance(error, OSError) and error.strerror:
        text = error.strerror[:1].lower() + error.strerror[1:]
    else:
        text = str(error) or type(error).__name__
    return " ".join(text.split())
