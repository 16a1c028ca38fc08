"""tavok info: what a block file holds, counted in one pass over it without loading or rendering it."""

import argparse
import dataclasses
import json
from typing import Any, Dict, List, Optional

import numpy as np

from tavok_cli.plans.info import plan_info
from tavok_cli.printable import printable
from tavok_cli.trees import open_tree
from tavok_tools.large.lazy_files import LazyBlockFile
from tavok_tools.trees.block_files import IMAGE_TRAILER_BYTES, ImageTrailer

_HEADER_BYTES = 16


def add_parser(subparsers: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    parser = subparsers.add_parser(
        "info",
        help="describe a block file without rendering it",
        description=(
            "Read a block file once, without loading its tree, and report its kind (plain, or "
            "compressed in frames), its header, the number of nodes and the bytes of each "
            "kind (tag bytes included, as the plain file holds them), the depth of the tree "
            "(levels below the top block) and the compression ratio: the raw bytes of the image "
            "(width x height x channels) over the file's bytes, for a block file that names its "
            "image (tavok writes an image trailer with the image's size, the threshold and the "
            "split rule), else those of the square canvas (side x side x channels); of a "
            "compressed file, also the plain file's bytes over its own. No pixel is rendered."
        ),
    )
    parser.add_argument("block_file", metavar="BLOCKFILE", help="block file to describe")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of text")
    parser.set_defaults(run=run, prog=parser.prog)


@dataclasses.dataclass
class Facts:
    file: str
    kind: str  # "plain" or "compressed"
    frames: int  # of a compressed file; 0 for a plain one
    file_bytes: int
    plain_bytes: int  # of the plain file of the same tree: file_bytes for a plain file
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
    plain_ratio: float  # the plain file's bytes over the file's: 1 for a plain file


def describe(
    stats: Dict[str, Any],
    trailer: Optional[ImageTrailer],
    name: str,
    stored_bytes: Optional[int] = None,
    frames: int = 0,
) -> Facts:
    """The facts of a block file from its tree's statistics and trailer; a compressed file also
    gives the bytes it takes and its frames."""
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
    plain_bytes = stats["file_bytes"] + sizes["trailer"]
    file_bytes = plain_bytes if stored_bytes is None else stored_bytes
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
            # The single-precision threshold as its shortest decimal: 0.1, as it was given.
            "color_threshold": float(str(np.float32(trailer.color_threshold))),
            "split_rule": "exact" if trailer.exact else "intensity spread",
        }
    return Facts(
        file=name,
        kind="plain" if stored_bytes is None else "compressed",
        frames=frames,
        file_bytes=file_bytes,
        plain_bytes=plain_bytes,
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
        plain_ratio=plain_bytes / file_bytes,
    )


def describe_block_file(block_file: LazyBlockFile, name: str) -> Facts:
    """The facts of an opened block file, of either kind."""
    stored = block_file.file_bytes if block_file.compressed else None
    return describe(block_file.tree_stats(), block_file.trailer, name, stored, block_file.frames)


def format_text(facts: Facts) -> str:
    side = facts.resolution
    return "\n".join(
        [
            f"file              {printable(facts.file)} ({facts.file_bytes} bytes)",
            "kind              "
            + (
                f"compressed, {facts.frames} frames, of a plain file of {facts.plain_bytes} bytes"
                if facts.kind == "compressed"
                else "plain"
            ),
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
        + (
            [f"                  {facts.plain_ratio:.2f}:1 (against the plain file)"]
            if facts.kind == "compressed"
            else []
        )
    )


def _image_lines(image: Optional[Dict[str, Any]]) -> List[str]:
    if image is None:
        return ["image             not named by the file (no image trailer)"]
    threshold = "unused" if image["split_rule"] == "exact" else str(np.float32(image["color_threshold"]))
    return [
        f"image             {image['width']}x{image['height']} ({image['bytes']} bytes)",
        f"split rule        {image['split_rule']}",
        f"threshold         {threshold}",
    ]


def run(args: argparse.Namespace) -> int:
    plan = plan_info(args)
    block_file = open_tree(plan.block_file)
    facts = describe_block_file(block_file, plan.block_file)
    print(json.dumps(dataclasses.asdict(facts), indent=2) if plan.json else format_text(facts))
    return 0
