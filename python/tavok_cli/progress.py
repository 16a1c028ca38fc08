"""A one-line progress bar on standard error, kept below the result lines."""

import sys
from typing import Optional, TextIO

from tavok_cli.printable import printable

_WIDTH = 30


class ProgressBar:
    def __init__(self, total: int, enabled: Optional[bool] = None) -> None:
        self.total = total
        self.done = 0
        # By default only a terminal gets the bar: in a log, carriage returns are noise.
        self.enabled = sys.stderr.isatty() if enabled is None else enabled
        self._drawn = False

    def _clear(self) -> None:
        if self._drawn:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self._drawn = False

    def _draw(self) -> None:
        filled = _WIDTH * self.done // max(self.total, 1)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (_WIDTH - filled)}] {self.done}/{self.total}")
        sys.stderr.flush()
        self._drawn = True

    def start(self) -> None:
        if self.enabled:
            self._draw()

    def note(self, line: str, stream: Optional[TextIO] = None) -> None:
        """Prints a line (to standard output by default) above the bar, control characters escaped."""
        if self.enabled:
            self._clear()
        print(printable(line), file=stream if stream is not None else sys.stdout, flush=True)
        if self.enabled:
            self._draw()

    def step(self, line: str, stream: Optional[TextIO] = None) -> None:
        """Counts one item done and prints its line above the bar."""
        self.done += 1
        self.note(line, stream)

    def advance(self, count: int) -> None:
        """Counts ``count`` more units done, with no line to print."""
        self.done += count
        if self.enabled:
            self._draw()

    def finish(self) -> None:
        if self.enabled:
            self._clear()
