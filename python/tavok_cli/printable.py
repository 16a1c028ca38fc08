"""Text from outside the command (file names, and messages that quote them) made safe to print."""

import re
from typing import Match

# Control characters (C0, DEL and C1) would move the cursor, clear the screen or ring the bell.
# Lone surrogates stand for the bytes of a file name that is not UTF-8, which no terminal takes.
_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\ud800-\udfff]")


def _escape(match: Match[str]) -> str:
    code = ord(match.group())
    if 0xDC80 <= code <= 0xDCFF:
        code -= 0xDC00  # the byte that Python's file name decoding kept this way
    return f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}"


def printable(text: str) -> str:
    """``text`` with each character that a terminal would not show as text written as an escape."""
    return _UNPRINTABLE.sub(_escape, text)
