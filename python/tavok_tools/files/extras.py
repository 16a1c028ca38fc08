"""The pip command that installs an extra of tavok from where this copy came from.

A copy installed from a checkout (``pip install .``) names the checkout: ``pip install
".[view]"`` there, its full path elsewhere. ``pip install "tavok[view]"`` is only right for a
copy that came from a package index, which is where it would look.
"""

from __future__ import annotations

import os
from typing import Optional


def _checkout() -> Optional[str]:
    """The folder that this copy was installed from, when pip recorded one."""
    # Imported here, on the way to an error message: importlib.metadata brings much with it.
    import json
    from importlib import metadata
    from urllib.parse import unquote, urlparse

    try:
        recorded = metadata.distribution("tavok").read_text("direct_url.json")
    except metadata.PackageNotFoundError:
        return None
    if not recorded:
        return None
    try:
        origin = json.loads(recorded)
    except ValueError:
        return None
    url = urlparse(str(origin.get("url", "")))
    if url.scheme != "file" or "dir_info" not in origin:
        return None
    return unquote(url.path)


def install_command(extra: str) -> str:
    """``pip install "...[extra]"`` as it works from the working directory."""
    checkout = _checkout()
    if checkout is None:
        return f'pip install "tavok[{extra}]"'
    here = os.path.realpath(os.getcwd())
    where = "." if os.path.realpath(checkout) == here else checkout
    return f'pip install "{where}[{extra}]"'
