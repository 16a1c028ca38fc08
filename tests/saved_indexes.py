"""Saved indexes read field by field and forged: the layout that block_index_codec.cpp writes,
each field at its place, and the checksum that closes it recomputed as the writer computes it."""

import struct

MASK = (1 << 64) - 1


def _mix(hash_, word):
    hash_ = ((hash_ ^ word) * 0x9E3779B97F4A7C15) & MASK
    return hash_ ^ (hash_ >> 29)


def checksum64(data, seed=0):
    """The writer's checksum of data: its length, then its little-endian words, the last one
    padded with zeros."""
    hash_ = _mix(seed, len(data))
    whole = len(data) // 8 * 8
    for (word,) in struct.iter_unpack("<Q", data[:whole]):
        hash_ = _mix(hash_, word)
    return _mix(hash_, int.from_bytes(data[whole:], "little"))


class SavedIndex:
    """The bytes of a saved index, with the places of its levels' tags, offsets and sums."""

    def __init__(self, data):
        self.data = bytearray(data)
        (stamp_bytes,) = struct.unpack_from("<I", data, 12)
        at = 16 + stamp_bytes + 24
        resolution, self.channels, _, blocks_per_block = struct.unpack_from("<4I", data, at)
        at += 16 + 8 + 4 + 6 * 8
        (level_count,) = struct.unpack_from("<I", data, at)
        at += 4
        self.levels = []
        side = resolution
        for _ in range(level_count):
            count, has_sums = struct.unpack_from("<QB", data, at)
            width = 4 if side <= 4096 else 8
            tags = at + 9
            begins = tags + count
            sums = begins + 8 * count
            self.levels.append({"count": count, "tags": tags, "begins": begins, "sums": sums, "width": width})
            at = sums + (count * self.channels * width if has_sums else 0)
            side //= blocks_per_block

    def tag(self, level, node):
        return chr(self.data[self.levels[level]["tags"] + node])

    def begin(self, level, node):
        return struct.unpack_from("<Q", self.data, self.levels[level]["begins"] + 8 * node)[0]

    def set_begin(self, level, node, offset):
        struct.pack_into("<Q", self.data, self.levels[level]["begins"] + 8 * node, offset)

    def _sum_place(self, level, node, channel):
        here = self.levels[level]
        return here["sums"] + (node * self.channels + channel) * here["width"], here["width"]

    def sum(self, level, node, channel):
        """A constant block's colour, or another node's sum, in one channel."""
        at, width = self._sum_place(level, node, channel)
        return int.from_bytes(self.data[at : at + width], "little")

    def set_sum(self, level, node, channel, value):
        at, width = self._sum_place(level, node, channel)
        self.data[at : at + width] = value.to_bytes(width, "little")

    def to_bytes(self):
        """The index with its checksum made again, so that it reads as one its writer saved."""
        body = bytes(self.data[:-8])
        return body + struct.pack("<Q", checksum64(body))
