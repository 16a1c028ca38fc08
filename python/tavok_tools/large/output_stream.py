"""Files written piece by piece that appear whole or not at all: a local path through the same
writer as ``save`` (a new file beside it replaces it, keeping its mode), a URL through a hidden
temporary file beside it that is renamed once complete."""

from __future__ import annotations

import contextlib
import os
from typing import TYPE_CHECKING, Any, Protocol, Union

from tavok_tools import _native
from tavok_tools.files.atomic import output_target
from tavok_tools.files.storage import filesystem, is_url, temporary_beside

if TYPE_CHECKING:
    from typing_extensions import Buffer


class OutputStream(Protocol):
    @property
    def written(self) -> int:
        """The bytes written since the file was started."""

    def write(self, data: Buffer) -> None: ...

    def restart(self) -> None:
        """Forgets what was written: the next write starts the file again."""

    def commit(self) -> None:
        """Puts what was written in place of the destination."""

    def discard(self) -> None:
        """Removes what was written; the destination keeps what it held."""


class _LocalOutput:
    def __init__(self, path: str) -> None:
        output_target(path)
        self._path = path
        self._file = _native.OutputFile(path)
        self.written = 0

    def write(self, data: Buffer) -> None:
        self._file.write(data)
        self.written += memoryview(data).nbytes

    def restart(self) -> None:
        self._file.discard()
        self._file = _native.OutputFile(self._path)
        self.written = 0

    def commit(self) -> None:
        self._file.commit()

    def discard(self) -> None:
        self._file.discard()


class _UrlOutput:
    def __init__(self, location: str) -> None:
        self._fs, self._path = filesystem(location)
        self._temporary = temporary_beside(self._path)
        self._file: Any = self._fs.open(self._temporary, "wb")
        self.written = 0

    def write(self, data: Buffer) -> None:
        self._file.write(data)
        self.written += memoryview(data).nbytes

    def restart(self) -> None:
        self._file.close()
        self._file = self._fs.open(self._temporary, "wb")
        self.written = 0

    def commit(self) -> None:
        try:
            self._file.close()
            self._fs.mv(self._temporary, self._path)
        except BaseException:
            self.discard()
            raise

    def discard(self) -> None:
        with contextlib.suppress(Exception):
            self._file.close()
        if self._fs.exists(self._temporary):
            self._fs.rm_file(self._temporary)


class _CompressedOutput:
    """Takes the plain block file and writes its compressed form to another stream, frames
    compressed as their records come."""

    def __init__(self, output: OutputStream, threads: int) -> None:
        self._output = output
        self._compressor = _native.Compressor(threads)

    @property
    def written(self) -> int:
        return self._output.written

    def write(self, data: Buffer) -> None:
        self._output.write(self._compressor.write(data))

    def restart(self) -> None:
        self._compressor.restart()
        self._output.restart()

    def commit(self) -> None:
        self._output.write(self._compressor.finish())
        self._output.commit()

    def discard(self) -> None:
        self._output.discard()


def open_output(
    destination: Union[str, os.PathLike[str]], compress: bool = False, threads: int = 0
) -> OutputStream:
    """A stream to ``destination``, a local path or a URL that fsspec reaches, opened at once:
    a destination that cannot be written fails here, before anything is built. With
    ``compress``, what is written is a plain block file and what arrives is its compressed
    form, compressed on ``threads`` threads (0: every CPU)."""
    location = os.fspath(destination)
    output: OutputStream = _UrlOutput(location) if is_url(location) else _LocalOutput(location)
    return _CompressedOutput(output, threads) if compress else output
