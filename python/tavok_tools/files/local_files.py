"""The local file system, with the few calls of an fsspec file system that batches and manifests
make: local paths work without fsspec installed."""

from __future__ import annotations

import os
from typing import Dict, List, Optional, Union


class LocalFiles:
    """Plain paths on this machine, read and written with the standard library."""

    protocol = "file"

    def cat_file(self, path: str, start: Optional[int] = None, end: Optional[int] = None) -> bytes:
        """The bytes of the file from ``start`` up to ``end`` (all of it by default)."""
        with open(path, "rb") as file:
            if start is None and end is None:
                return file.read()
            file.seek(start or 0)
            return file.read(-1 if end is None else max(0, end - (start or 0)))

    def pipe_file(self, path: str, data: bytes) -> None:
        with open(path, "wb") as file:
            file.write(data)

    def mv(self, source: str, target: str) -> None:
        os.replace(source, target)

    def exists(self, path: str) -> bool:
        return os.path.exists(path)

    def rm_file(self, path: str) -> None:
        os.remove(path)

    def makedirs(self, path: str, exist_ok: bool = False) -> None:
        os.makedirs(path, exist_ok=exist_ok)

    def ls(self, path: str, detail: bool = True) -> List[Dict[str, Union[str, int]]]:
        """The files in the folder ``path``, each as its name and size (``detail`` is always on)."""
        with os.scandir(path) as entries:
            return [
                {"name": os.path.join(path, entry.name), "size": entry.stat().st_size}
                for entry in entries
                if entry.is_file()
            ]
