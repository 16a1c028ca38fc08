"""Outputs that are folders of many files (a Zarr store, a Deep Zoom tile folder), made to appear
whole or not at all as far as their store allows: a local folder is written under a hidden name
beside its own and renamed into place; on other file systems, where a folder cannot be renamed
at once, the files are written in place (the caller writes the file that makes them an image
last) and removed again when the write fails."""

from __future__ import annotations

import contextlib
import os
import shutil
from typing import Any, Dict, Iterator

from tavok_tools.files.atomic import temporary_name
from tavok_tools.files.storage import is_url


def _refuse_existing(location: str, exists: bool, overwrite: bool) -> None:
    if exists and not overwrite:
        raise FileExistsError(
            f"{location} already exists; pass overwrite=True (tavok export --overwrite) to replace it"
        )


def _replace_local(temporary: str, location: str) -> None:
    if not os.path.lexists(location):
        os.rename(temporary, location)
        return
    directory, name = os.path.split(os.path.abspath(location))
    aside = os.path.join(directory, temporary_name(name))
    os.rename(location, aside)
    os.rename(temporary, location)
    if os.path.isdir(aside) and not os.path.islink(aside):
        shutil.rmtree(aside)
    else:
        os.remove(aside)


@contextlib.contextmanager
def folder_output(location: str, storage_options: Dict[str, Any], overwrite: bool) -> Iterator[str]:
    """Yields where to write the folder ``location``: FileExistsError when it exists and
    ``overwrite`` is false."""
    if not is_url(location):
        _refuse_existing(location, os.path.lexists(location), overwrite)
        directory, name = os.path.split(os.path.abspath(location))
        temporary = os.path.join(directory, temporary_name(name))
        try:
            yield temporary
            _replace_local(temporary, location)
        except BaseException:
            shutil.rmtree(temporary, ignore_errors=True)
            raise
        return
    from fsspec.core import url_to_fs  # type: ignore[import-untyped]

    fs, path = url_to_fs(location, **storage_options)
    _refuse_existing(location, fs.exists(path), overwrite)
    if fs.exists(path):
        fs.rm(path, recursive=True)
    try:
        yield location
    except BaseException:
        if fs.exists(path):
            fs.rm(path, recursive=True)
        raise
