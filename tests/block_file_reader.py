"""A plain reader of valid block files, written for the tests: what the file says, record by record."""
import struct
from dataclasses import dataclass, field

HEADER_BYTES = 16


@dataclass
class BlockFileContents:
    resolution: int
    channels: int
    pixels_per_block: int
    blocks_per_block: int
    nodes: dict = field(default_factory=lambda: {"internal": 0, "constant": 0, "pixel": 0, "empty": 0})
    payload: dict = field(default_factory=lambda: {"constant": 0, "pixel": 0})
    depth: int = 0
    # (tag, row, column, side) of every leaf in file order
    leaves: list = field(default_factory=list)


def read_block_file(data):
    """Parses a file that the module accepts; asserts that nothing is left over."""
    resolution, channels, pixels_per_block, blocks_per_block = struct.unpack_from("<4I", data)
    contents = BlockFileContents(resolution, channels, pixels_per_block, blocks_per_block)
    position = HEADER_BYTES

    def record(row, column, side, depth):
        nonlocal position
        tag = data[position:position + 1]
        position += 1
        contents.depth = max(contents.depth, depth)
        if tag == b"I":
            contents.nodes["internal"] += 1
            child = side // blocks_per_block
            for i in range(blocks_per_block):
                for j in range(blocks_per_block):
                    record(row + i * child, column + j * child, child, depth + 1)
            return
        if tag == b"B":
            contents.nodes["pixel"] += 1
            length = channels * pixels_per_block ** 2
            contents.payload["pixel"] += length
        elif tag == b"C":
            contents.nodes["constant"] += 1
            length = channels
            contents.payload["constant"] += length
        else:
            assert tag == b"E", tag
            contents.nodes["empty"] += 1
            length = 0
        position += length
        contents.leaves.append((tag, row, column, side))

    record(0, 0, resolution, 0)
    assert position == len(data)
    return contents
