"""What an export wrote."""

from __future__ import annotations

import dataclasses
from typing import Tuple


@dataclasses.dataclass(frozen=True)
class Exported:
    """Where the image went, and the (rows, columns) of each level, largest first."""

    location: str
    level_shapes: Tuple[Tuple[int, int], ...]
