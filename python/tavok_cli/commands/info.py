"""tavok info: what a block file holds, read from its structure alone."""

import argparse
import dataclasses
import json
from typing import Dict

from tavok_cli import blockfile


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "info",
        help="describe a block file without rendering it",
        description=(
            "Walk the records of a block file and report its header, the number of nodes and "
            "the bytes of each kind (tag bytes included), the depth of the tree (levels below "
            "the top block) and the compression ratio: the raw bytes of the square canvas "
            "(side x side x channels) over the file's bytes. No pixel is rendered."
        ),
    )
    parser.add_argument("block_file", metavar="BLOCKFILE", help="block file to describe")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of text")
    parser.set_defaults(run=run, prog=parser.prog)


@dataclasses.dataclass
class Facts:
    file: str
    file_bytes: int
    resolution: int
    channels: int
    pixels_per_block: int
    blocks_per_block: int
    depth: int
    nodes: Dict[str, int]
    bytes: Dict[str, int]
    canvas_bytes: int
    ratio: float


def describe(data: bytes, name: str) -> Facts:
    header = blockfile.read_header(data, name)
    nodes = dict.fromkeys(blockfile.KINDS, 0)
    sizes = dict.fromkeys(blockfile.KINDS, 0)
    depth = 0
    for record in blockfile.records(data, name):
        nodes[record.kind] += 1
        sizes[record.kind] += record.size
        depth = max(depth, record.depth)
    canvas_bytes = header.resolution * header.resolution * header.channels
    return Facts(
        file=name,
        file_bytes=len(data),
        resolution=header.resolution,
        channels=header.channels,
        pixels_per_block=header.pixels_per_block,
        blocks_per_block=header.blocks_per_block,
        depth=depth,
        nodes=nodes,
        bytes={"header": blockfile.HEADER_BYTES, **sizes},
        canvas_bytes=canvas_bytes,
        ratio=canvas_bytes / len(data),
    )


def format_text(facts: Facts) -> str:
    side = facts.resolution
    return "\n".join(
        [
            f"file              {facts.file} ({facts.file_bytes} bytes)",
            f"resolution        {side} (canvas {side}x{side})",
            f"channels          {facts.channels}",
            f"pixels per block  {facts.pixels_per_block}",
            f"blocks per block  {facts.blocks_per_block}",
            f"depth             {facts.depth} levels below the top block",
            "nodes             " + ", ".join(f"{count} {kind}" for kind, count in facts.nodes.items()),
            "bytes             " + ", ".join(f"{count} {kind}" for kind, count in facts.bytes.items()),
            f"canvas bytes      {facts.canvas_bytes}",
            f"ratio             {facts.ratio:.2f}:1",
        ]
    )


def run(args: argparse.Namespace) -> int:
    facts = describe(blockfile.read_file(args.block_file), args.block_file)
    print(json.dumps(dataclasses.asdict(facts), indent=2) if args.json else format_text(facts))
    return 0
