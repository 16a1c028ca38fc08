"""tavok info: what a block file holds, counted in one pass over it without loading or rendering it."""

import argparse
import dataclasses
import json
from typing import Any, Dict, List, Optional

from tavok_cli.plans.info import plan_info
from tavok_cli.printable import printable
from tavok_cli.trees import open_tree
from tavok_tools.trees.block_files import IMAGE_TRAILER_BYTES, ImageTrailer

_HEADER_BYTES = 16


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "info",
        help="describe a block file without rendering it",
        description=(
            "Read a block file once, without loading its tree, and report its header, the number of nodes and the bytes of each "
            "kind (tag bytes included), the depth of the tree (levels below the top block) and "
            "the compression ratio: the raw bytes of the image (width x height x channels) over the "
            "file's bytes, for a block file that names its image (tavok writes an image trailer "
            "with the image's size, the threshold and the split rule), else those of the square "
            "canvas (side x side x channels). No pixel is rendered."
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
    image: Optional[Dict[str, Any]]
    ratio: float


def describe(stats: Dict[str, Any], trailer: Optional[ImageTrailer], name: str) -> Facts:
    nodes = stats["nodes"]
    payload = stats["bytes"]
    # Every record is a tag byte and its payload: constant blocks a colour, pixel blocks pixels.
    sizes = {
        "header": _HEADER_BYTES,
        "internal": nodes["internal"],
        "constant": nodes["constant"] + payload["constant"],
        "pixel": nodes["pixel"] + payload["pixel"],
        "empty": nodes["empty"],
        "trailer": 0 if trailer is None else IMAGE_TRAILER_BYTES,
    }
    file_bytes = stats["file_bytes"] + sizes["trailer"]
    side = stats["resolution"]
    canvas_bytes = side * side * stats["channels"]
    image = None
    raw_bytes = canvas_bytes
    if trailer is not None:
        raw_bytes = trailer.rows * trailer.columns * stats["channels"]
        image = {
            "width": trailer.columns,
            "height": trailer.rows,
            "bytes": raw_bytes,
            "color_threshold": trailer.color_threshold,
            "split_rule": "exact" if trailer.exact else "intensity spread",
        }
    return Facts(
        file=name,
        file_bytes=file_bytes,
        resolution=side,
        channels=stats["channels"],
        pixels_per_block=stats["pixels_per_block"],
        blocks_per_block=stats["blocks_per_block"],
        depth=stats["depth"],
        nodes={kind: nodes[kind] for kind in ("internal", "constant", "pixel", "empty")},
        bytes=sizes,
        canvas_bytes=canvas_bytes,
        image=image,
        ratio=raw_bytes / file_bytes,
    )


def format_text(facts: Facts) -> str:
    side = facts.resolution
    return "\n".join(
        [
            f"file              {printable(facts.file)} ({facts.file_bytes} bytes)",
            f"resolution        {side} (canvas {side}x{side})",
            f"channels          {facts.channels}",
            f"pixels per block  {facts.pixels_per_block}",
            f"blocks per block  {facts.blocks_per_block}",
            f"depth             {facts.depth} levels below the top block",
            "nodes             " + ", ".join(f"{count} {kind}" for kind, count in facts.nodes.items()),
            "bytes             " + ", ".join(f"{count} {kind}" for kind, count in facts.bytes.items()),
            f"canvas bytes      {facts.canvas_bytes}",
        ]
        + _image_lines(facts.image)
        + [f"ratio             {facts.ratio:.2f}:1 (against the {'image' if facts.image else 'canvas'})"]
    )


def _image_lines(image: Optional[Dict[str, Any]]) -> List[str]:
    if image is None:
        return ["image             not named by the file (no image trailer)"]
    threshold = "unused" if image["split_rule"] == "exact" else f"{image['color_threshold']:.9g}"
    return [
        f"image             {image['width']}x{image['height']} ({image['bytes']} bytes)",
        f"split rule        {image['split_rule']}",
        f"threshold         {threshold}",
    ]


def run(args: argparse.Namespace) -> int:
    plan = plan_info(args)
    block_file = open_tree(plan.block_file)
    facts = describe(block_file.tree_stats(), block_file.trailer, plan.block_file)
    print(json.dumps(dataclasses.asdict(facts), indent=2) if plan.json else format_text(facts))
    return 0
