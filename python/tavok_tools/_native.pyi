"""Native companion of the toolkit: windows, statistics, errors and leaves of a tree without rendering it all."""

from typing import Dict, Optional, Union

import numpy as np
import numpy.typing as npt
import tavok

from tavok_tools.statistics import SquaredError, TreeStats

def render_window(
    tree: tavok.bim,
    top: int = 0,
    left: int = 0,
    rows: Optional[int] = None,
    columns: Optional[int] = None,
    out: Optional[npt.NDArray[np.uint8]] = None,
) -> npt.NDArray[np.uint8]: ...
def tree_stats(tree: tavok.bim) -> TreeStats: ...
def to_bytes(tree: tavok.bim) -> bytes: ...
def from_bytes(data: Union[bytes, bytearray, memoryview], name: str = "<bytes>") -> tavok.bim: ...
def squared_error(
    tree: tavok.bim, image: npt.NDArray[np.uint8], top: int = 0, left: int = 0
) -> SquaredError: ...
def leaves(
    tree: tavok.bim,
    top: int = 0,
    left: int = 0,
    rows: Optional[int] = None,
    columns: Optional[int] = None,
) -> Dict[str, npt.NDArray[np.integer]]: ...
