"""Block image processing library"""

from typing import Union

import numpy as np
import numpy.typing as npt

# A file name reaches the C library as bytes: a str as its UTF-8 encoding, bytes unchanged.
_FileName = Union[str, bytes, bytearray]

__version__: str

class _pybind11_type(type):
    """The metaclass that pybind11 gives every class it registers (pybind11_builtins.pybind11_type)."""

class bim(metaclass=_pybind11_type):
    """An image stored as a square tree of blocks; built by the constructor, load or zeros."""

    def __init__(
        self,
        arr: npt.ArrayLike,
        pixels_per_block: int,
        blocks_per_block: int = 2,
        color_threshold: float = 0.0,
    ) -> None:
        """Create a BlockImage from numpy array with specified pixels per block, blocks per block and optional color threshold"""
    def save(self, filename: _FileName) -> None:
        """Save the BlockImage to a file"""
    def to_numpy(self) -> npt.NDArray[np.uint8]:
        """Convert the BlockImage to a numpy array"""
    def resolution(self) -> int:
        """Get the BlockImage resolution"""
    def pixels_per_block(self) -> int:
        """Get pixels count per block"""
    def blocks_per_block(self) -> int:
        """Get blocks count per block"""

def load(filename: _FileName) -> bim:
    """Load a BlockImage from a file"""

def zeros(width: int, height: int, channels: int, pixelsPerBlock: int, blocksPerBlock: int = 2) -> bim:
    """Create a new BlockImage filled zeros with specified width, height, channels, and pixels per block"""
