"""Block files for the tests: the layout spelled out byte by byte, and the shared corpus of named
files (fuzz/corpus/block_file) that the C++ tests and the fuzzers' seeds use too."""

import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "block_file"
REFUSALS = CORPUS.with_name(CORPUS.name + "-refusals.tsv")


def header(resolution, channels, pixels_per_block, blocks_per_block):
    return struct.pack("<4I", resolution, channels, pixels_per_block, blocks_per_block)


def zero_tree(side, channels, pixels_per_block, blocks_per_block):
    """The file of the complete all-zero tree of the given side."""

    def body(region):
        if region > pixels_per_block:
            return b"I" + body(region // blocks_per_block) * blocks_per_block**2
        return b"B" + bytes(channels * pixels_per_block**2)

    return header(side, channels, pixels_per_block, blocks_per_block) + body(side)


def refused_files():
    """(name, bytes, fault) of each refused-* file of the corpus; fault is what the refusal says
    after "Invalid block file NAME: "."""
    faults = dict(
        line.split("\t", 1)
        for line in REFUSALS.read_text(encoding="utf-8").splitlines()
        if line and not line.startswith("#")
    )
    paths = sorted(CORPUS.glob("refused-*"))
    assert {path.name for path in paths} == set(faults), f"{REFUSALS.name} and the refused-* files differ"
    return [(path.name, path.read_bytes(), faults[path.name]) for path in paths]


ACCEPTED_PREFIXES = ("accepted-", "built-", "zeros-")


def accepted_files():
    """(name, bytes) of the corpus's other named files: hand-made and made by the core. The
    files named by their hashes are what fuzzing found; they may be refused or accepted."""
    return [
        (path.name, path.read_bytes())
        for path in sorted(CORPUS.iterdir())
        if path.name.startswith(ACCEPTED_PREFIXES)
    ]


# A 4 x 4 one-channel tree: a pixel block, a constant block, two more pixel blocks.
WORKED_EXAMPLE = (CORPUS / "accepted-worked-example").read_bytes()
WORKED_EXAMPLE_IMAGE = [[10, 20, 255, 255], [30, 40, 255, 255], [0, 64, 1, 2], [128, 192, 3, 4]]
