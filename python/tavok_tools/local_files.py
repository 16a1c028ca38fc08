"""The local file system, with the few calls of an fsspec file system that batches and manifests
make: local paths work without fsspec installed."""

from __future__ import annotations

import os
from typing import Dict, List, Union


class LocalFiles:
    """Plain paths on this machine, read and written with the standard library."""

    protocol = "file"

    def cat_file(self, path: str) -> bytes:
        with open(path, "rb") as file:
            return file.read()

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
