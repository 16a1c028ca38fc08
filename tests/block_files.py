"""Hand-written block files for the tests: the layout spelled out byte by byte."""

import struct


def header(resolution, channels, pixels_per_block, blocks_per_block):
    return struct.pack("<4I", resolution, channels, pixels_per_block, blocks_per_block)


def zero_tree(side, channels, pixels_per_block, blocks_per_block):
    """The file of the complete all-zero tree of the given side."""

    def body(region):
        if region > pixels_per_block:
            return b"I" + body(region // blocks_per_block) * blocks_per_block**2
        return b"B" + bytes(channels * pixels_per_block**2)

    return header(side, channels, pixels_per_block, blocks_per_block) + body(side)


# A 4 x 4 one-channel tree: a pixel block, a constant block, two more pixel blocks.
WORKED_EXAMPLE = bytes.fromhex(
    "04000000 01000000 02000000 0200000049 42 0A141E28 43 FF 42 004080C0 42 01020304"
)
WORKED_EXAMPLE_IMAGE = [[10, 20, 255, 255], [30, 40, 255, 255], [0, 64, 1, 2], [128, 192, 3, 4]]
