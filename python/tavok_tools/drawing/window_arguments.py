"""The window of :func:`decode` and :func:`block_map` by keyword, in the order of every other
window of the toolkit (top, left, rows, columns), and the old positional form still understood."""

from __future__ import annotations

import warnings
from typing import Dict, Optional, Sequence, Tuple

from tavok_tools.trees.canvas import Window

# The order in which the old positional form named the window.
OLD_POSITIONAL_ORDER = ("rows", "columns", "top", "left")

WindowArguments = Tuple[Optional[int], Optional[int], Optional[int], Optional[int]]


def window_with_old_positional(
    function: str,
    values: Sequence[int],
    extra: Sequence[str],
    top: Optional[int],
    left: Optional[int],
    rows: Optional[int],
    columns: Optional[int],
) -> Tuple[WindowArguments, Dict[str, int]]:
    """The window's (top, left, rows, columns) with the values of the old positional form put
    in, and every old positional value by name, with a DeprecationWarning that says the new
    call. ``extra`` names the positional arguments that came after the window; none of the
    window's keywords may be given twice."""
    given = {"top": top, "left": left, "rows": rows, "columns": columns}
    named = _old_positional_arguments(function, values, extra, given)
    window = (
        named.get("top", top),
        named.get("left", left),
        named.get("rows", rows),
        named.get("columns", columns),
    )
    return window, named


def _old_positional_arguments(
    function: str, values: Sequence[int], extra: Sequence[str], given: Dict[str, Optional[int]]
) -> Dict[str, int]:
    names = OLD_POSITIONAL_ORDER + tuple(extra)
    if len(values) > len(names):
        raise TypeError(f"{function}() takes at most {len(names)} positional arguments after the source")
    named = dict(zip(names, values))
    for name in named:
        if given.get(name) is not None:
            raise TypeError(f"{function}() got {name} both by position and by keyword")
    warnings.warn(
        f"{function}(source, rows, columns, top, left) by position is deprecated and will be "
        f"removed in the next release: name them, {function}(source, top=..., left=..., "
        "rows=..., columns=...), or pass window=Window(top, left, rows, columns)",
        DeprecationWarning,
        stacklevel=4,
    )
    return named


def window_arguments(
    top: Optional[int],
    left: Optional[int],
    rows: Optional[int],
    columns: Optional[int],
    window: Optional[Window],
) -> WindowArguments:
    """(top, left, rows, columns) from the keywords or from ``window``, which excludes them."""
    if window is None:
        return top, left, rows, columns
    if not isinstance(window, Window):
        raise TypeError(f"window must be a tavok_tools.Window, not {type(window).__name__}")
    if any(value is not None for value in (top, left, rows, columns)):
        raise TypeError("give window or top, left, rows and columns, not both")
    return window.top, window.left, window.rows, window.columns
