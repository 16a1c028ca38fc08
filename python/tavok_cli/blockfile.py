"""The structure of a block file, read in pure Python without rendering any pixel.

A block file is a header of four little-endian 32-bit counts (resolution, channels, pixels per
block, blocks per block) and then one record per node in pre-order: a tag byte, "I" for an
internal block whose children follow, "B" for a pixel block with channels x pixels-per-block^2
bytes, "C" for a constant block with one colour of channels bytes, "E" for an empty block.
Nothing in the file gives a node's size or position: both follow from the header and the walk.
The reader refuses the same damaged files as ``tavok.load``.
"""

import struct
from typing import Iterator, List, NamedTuple

from tavok_cli.errors import CliError, describe_error

INTERNAL = "internal"
CONSTANT = "constant"
PIXEL = "pixel"
EMPTY = "empty"
KINDS = (INTERNAL, CONSTANT, PIXEL, EMPTY)

_HEADER = struct.Struct("<4I")
HEADER_BYTES = _HEADER.size
_INTERNAL_TAG, _PIXEL_TAG, _CONSTANT_TAG, _EMPTY_TAG = b"IBCE"
_LIMIT_32 = 1 << 32


class BlockFileError(CliError):
    """A block file that does not describe a tree."""


class Header(NamedTuple):
    resolution: int
    channels: int
    pixels_per_block: int
    blocks_per_block: int


class Record(NamedTuple):
    """One node: its kind, its depth below the top block, its square on the canvas and its bytes."""

    kind: str
    depth: int
    row: int
    column: int
    side: int
    size: int


def read_file(path: str) -> bytes:
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError as error:
        raise CliError(f"cannot read {path}: {describe_error(error)}") from None


def read_header(data: bytes, name: str) -> Header:
    if len(data) < _HEADER.size:
        raise BlockFileError(
            f"Invalid block file {name}: the header needs 16 bytes, the file has {len(data)}"
        )
    return Header(*_HEADER.unpack_from(data))


def records(data: bytes, name: str) -> Iterator[Record]:
    """Every node of the file in pre-order; raises BlockFileError at the first fault."""
    header = read_header(data, name)
    channels, pixels_per_block, blocks_per_block = header[1:]

    def fault(text: str, offset: int) -> BlockFileError:
        return BlockFileError(f"Invalid block file {name}: {text} at offset {offset}")

    size = len(data)
    position = _HEADER.size
    # Nodes still to read, last first: (row, column, side, depth).
    pending = [(0, 0, header.resolution, 0)]
    while pending:
        row, column, side, depth = pending.pop()
        if position == size:
            raise BlockFileError(f"Invalid block file {name}: a record is missing at the end of the file")
        offset = position
        tag = data[position]
        position += 1
        if tag == _INTERNAL_TAG:
            if blocks_per_block < 2:
                raise fault(f"internal block under blocks per block {blocks_per_block}", offset)
            if side == 0 or side % blocks_per_block:
                raise fault(
                    f"internal block of side {side} does not split into "
                    f"{blocks_per_block} x {blocks_per_block} children",
                    offset,
                )
            count = blocks_per_block * blocks_per_block
            # Every child takes at least its tag byte.
            if count > size - position:
                raise fault(
                    f"internal block needs {count} child records but only {size - position} bytes follow",
                    offset,
                )
            child = side // blocks_per_block
            for index in reversed(range(count)):
                child_row, child_column = divmod(index, blocks_per_block)
                pending.append((row + child_row * child, column + child_column * child, child, depth + 1))
            yield Record(INTERNAL, depth, row, column, side, 1)
        elif tag == _PIXEL_TAG:
            if pixels_per_block == 0:
                raise fault("pixel block under pixels per block 0", offset)
            if side != pixels_per_block:
                raise fault(f"pixel block of side {pixels_per_block} in a region of side {side}", offset)
            length = channels * pixels_per_block * pixels_per_block
            if length >= _LIMIT_32:
                raise fault("pixel block of 2^32 bytes or more", offset)
            if length > size - position:
                raise fault(f"pixel block needs {length} bytes but only {size - position} follow", offset)
            position += length
            yield Record(PIXEL, depth, row, column, side, 1 + length)
        elif tag == _CONSTANT_TAG:
            # Only a constant top block stores pixels per block 0 in the header.
            if depth == 0 and pixels_per_block != 0:
                raise fault(f"constant top block under pixels per block {pixels_per_block}", offset)
            if channels > size - position:
                raise fault(
                    f"constant block needs {channels} bytes but only {size - position} follow", offset
                )
            position += channels
            yield Record(CONSTANT, depth, row, column, side, 1 + channels)
        elif tag == _EMPTY_TAG:
            if pixels_per_block == 0:
                raise fault("empty block under pixels per block 0", offset)
            yield Record(EMPTY, depth, row, column, side, 1)
        else:
            raise fault(f"unknown block tag 0x{tag:02X}", offset)
    if position != size:
        raise BlockFileError(f"Invalid block file {name}: {size - position} bytes left after the last record")


def leaves(data: bytes, name: str) -> List[Record]:
    return [record for record in records(data, name) if record.kind != INTERNAL]
