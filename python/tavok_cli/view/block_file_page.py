"""The page of a block file: its figures, and tiles of its image (or of its whole canvas when the
file does not name its image), with the block outlines when the page asks for them."""

from __future__ import annotations

import dataclasses
from typing import Any, Dict

from tavok_cli.commands.info import describe_block_file
from tavok_cli.trees import open_tree
from tavok_cli.view.requests import NotFound, Query, Reply, json_reply, tile_address
from tavok_cli.view.tiles import MAX_ZOOM, TileSource, TreeTiles, min_zoom, tile_reply
from tavok_tools.trees.canvas import image_window, whole_canvas


def open_block_file(path: str) -> "BlockFilePage":
    """The page of the block file at ``path``, with tiles read from the file where they lie: its
    tree is not loaded."""
    block_file = open_tree(path)
    trailer = block_file.trailer
    area = (
        whole_canvas(block_file)
        if trailer is None
        else image_window(block_file, trailer.rows, trailer.columns)
    )
    figures = dataclasses.asdict(describe_block_file(block_file, path))
    return BlockFilePage(path, TreeTiles(block_file, area), figures, trailer is not None)


class BlockFilePage:
    """Answers the page of a block file; ``tiles`` may be any source of its windows."""

    def __init__(self, name: str, tiles: TileSource, figures: Dict[str, Any], shows_image: bool) -> None:
        self.name = name
        self.tiles = tiles
        self.figures = figures
        self.shows_image = shows_image

    def info(self) -> Dict[str, Any]:
        return {
            "mode": "block file",
            "name": self.name,
            "rows": self.tiles.rows,
            "columns": self.tiles.columns,
            "area": "image" if self.shows_image else "canvas",
            "figures": self.figures,
            "min_zoom": min_zoom(self.tiles),
            "max_zoom": MAX_ZOOM,
        }

    def answer(self, method: str, route: str, query: Query) -> Reply:
        address = tile_address(route)
        if method == "GET" and address is not None:
            outlines = query.flag("outlines")
            query.finish()
            return tile_reply(self.tiles, *address, outlines=outlines)
        if (method, route) == ("GET", "info"):
            query.finish()
            return json_reply(self.info())
        raise NotFound(f"no such request: {method} api/{route}")
