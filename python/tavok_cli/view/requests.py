"""What the page's server reads from a request and what it answers: parameters checked one by one
with a message that names what was wrong, and replies as bytes with their type."""

from __future__ import annotations

import json
import math
import re
from typing import Any, Dict, NamedTuple, Optional, Sequence, Tuple
from urllib.parse import parse_qsl

# The page's names of the tree parameters, which its error messages use: "parameter t" means
# nothing to someone looking at a field called threshold.
_LABELS = {"p": "pixels per block", "b": "blocks per block", "t": "threshold"}

_TRUE = ("1", "true", "yes", "on")
_FALSE = ("0", "false", "no", "off")


class BadRequest(Exception):
    """A request that cannot be answered as asked; its message is the reply."""

    status = 400


class NotFound(BadRequest):
    status = 404


class Reply(NamedTuple):
    status: int
    content_type: str
    body: bytes
    # Static files and tiles never change while the server runs; the figures do.
    cacheable: bool = False


def json_reply(value: Any) -> Reply:
    return Reply(200, "application/json", json.dumps(value, allow_nan=False).encode("utf-8"))


def png_reply(data: bytes) -> Reply:
    return Reply(200, "image/png", data, cacheable=True)


def _named(name: str) -> str:
    label = _LABELS.get(name)
    return f"parameter {name}" if label is None else f"{label} ({name})"


class Query:
    """The parameters of a request's query string, each read at most once and checked."""

    def __init__(self, text: str) -> None:
        self._values: Dict[str, str] = {}
        try:
            pairs = parse_qsl(text, keep_blank_values=True, strict_parsing=bool(text), errors="strict")
        except (ValueError, UnicodeDecodeError) as error:
            raise BadRequest(f"cannot read the query string: {error}") from None
        for name, value in pairs:
            if name in self._values:
                raise BadRequest(f"{_named(name)} is given twice")
            self._values[name] = value

    def _take(self, name: str) -> Optional[str]:
        return self._values.pop(name, None)

    def _required(self, name: str) -> str:
        value = self._take(name)
        if value is None:
            raise BadRequest(f"{_named(name)} is missing")
        return value

    def integer(self, name: str, low: int, high: int) -> int:
        text = self._required(name)
        if not re.fullmatch(r"-?[0-9]{1,12}", text):
            raise BadRequest(f"{_named(name)} must be a whole number, not {text!r}")
        value = int(text)
        if not low <= value <= high:
            raise BadRequest(f"{_named(name)} must lie between {low} and {high}, not {value}")
        return value

    def number(self, name: str, low: float) -> float:
        text = self._required(name)
        try:
            value = float(text)
        except ValueError:
            raise BadRequest(f"{_named(name)} must be a number, not {text!r}") from None
        if not math.isfinite(value) or value < low:
            raise BadRequest(f"{_named(name)} must be a finite number of at least {low:g}, not {text}")
        return value

    def flag(self, name: str) -> bool:
        text = self._take(name)
        if text is None or text.lower() in _FALSE:
            return False
        if text.lower() in _TRUE:
            return True
        raise BadRequest(f"{_named(name)} must be 1 or 0, not {text!r}")

    def choice(self, name: str, choices: Sequence[str]) -> str:
        text = self._required(name)
        if text not in choices:
            raise BadRequest(f"{_named(name)} must be one of {', '.join(choices)}, not {text!r}")
        return text

    def finish(self) -> None:
        """Refuses the parameters that nothing read."""
        if self._values:
            raise BadRequest(f"unknown parameter {sorted(self._values)[0]}")


def tile_address(route: str) -> Optional[Tuple[int, int, int]]:
    """(zoom, x, y) of a route ``tile/Z/X/Y.png``, or None when the route is not a tile's."""
    match = re.fullmatch(r"tile/(-?[0-9]{1,3})/([0-9]{1,9})/([0-9]{1,9})\.png", route)
    if match is None:
        return None
    zoom, x, y = (int(part) for part in match.groups())
    return zoom, x, y
