"""The page of an image: its tree rebuilt in memory for the parameters the page asks for, the
figures of that tree, tiles of the image, its rendering and its block map, and the save button."""

from __future__ import annotations

import collections
import os
import shlex
import threading
from typing import Any, Dict, Tuple

import numpy as np

from tavok_cli.canvas import format_psnr
from tavok_cli.errors import CliError
from tavok_cli.options import TreeOptions
from tavok_cli.trees import encode_image, save_tree
from tavok_cli.view.requests import BadRequest, NotFound, Query, Reply, json_reply, tile_address
from tavok_cli.view.tiles import MAX_ZOOM, ArrayTiles, TileSource, TreeTiles, check_tile, min_zoom, tile_reply
from tavok_tools import _native
from tavok_tools.files.images import ImageData
from tavok_tools.trees.canvas import image_window
from tavok_tools.trees.encoding import Encoded

LAYERS = ("image", "rendering", "map")
# The page's controls stay well inside these; larger values only make huge canvases.
MAX_PIXELS_PER_BLOCK = 1024
MAX_BLOCKS_PER_BLOCK = 64
# Trees kept: the page's current one and the ones whose tiles may still be on their way.
_TREES_KEPT = 3


def lossless_available() -> bool:
    """Whether this build of the companion module builds trees exactly (losslessly)."""
    try:
        _native.build(np.zeros((1, 1, 1), np.uint8), 1, **{"exact": True})
    except TypeError:
        return False
    return True


def encode_command(image: str, output: str, options: TreeOptions) -> str:
    """The ``tavok encode`` command line that writes the same block file."""
    words = ["tavok", "encode", image, output, "-p", str(options.pixels_per_block)]
    words += ["-b", str(options.blocks_per_block)]
    words += ["--lossless"] if options.exact else ["-t", repr(options.threshold)]
    return " ".join(shlex.quote(word) for word in words)


class ImagePage:
    """Answers the page of ``image`` (read from the file named ``name``), whose save button writes
    ``output``."""

    def __init__(self, name: str, image: ImageData, output: str, defaults: TreeOptions) -> None:
        self.name = name
        self.image = image
        self.output = output
        self.defaults = defaults
        self.lossless = lossless_available()
        self.original = ArrayTiles(image.pixels)
        self._trees: "collections.OrderedDict[TreeOptions, Encoded]" = collections.OrderedDict()
        # One build at a time: tiles that ask for the same new tree wait for it instead of building it again.
        self._lock = threading.Lock()

    def encoded(self, options: TreeOptions) -> Encoded:
        with self._lock:
            found = self._trees.get(options)
            if found is None:
                try:
                    found = encode_image(self.image.pixels, options)
                except CliError as error:
                    raise BadRequest(str(error)) from None
                self._trees[options] = found
                while len(self._trees) > _TREES_KEPT:
                    self._trees.popitem(last=False)
            self._trees.move_to_end(options)
            return found

    def _options(self, query: Query) -> TreeOptions:
        pixels_per_block = query.integer("p", 1, MAX_PIXELS_PER_BLOCK)
        blocks_per_block = query.integer("b", 1, MAX_BLOCKS_PER_BLOCK)
        threshold = query.number("t", 0.0)
        exact = query.flag("lossless")
        if exact and not self.lossless:
            raise BadRequest("this build of tavok cannot build trees losslessly")
        return TreeOptions(pixels_per_block, blocks_per_block, threshold, exact)

    def _parameters(self, options: TreeOptions) -> Dict[str, Any]:
        return {
            "p": options.pixels_per_block,
            "b": options.blocks_per_block,
            "t": options.threshold,
            "lossless": options.exact,
        }

    def info(self) -> Dict[str, Any]:
        rows, columns, channels = self.image.pixels.shape
        return {
            "mode": "image",
            "name": self.name,
            "rows": rows,
            "columns": columns,
            "channels": channels,
            "conversion": self.image.conversion,
            "parameters": self._parameters(self.defaults),
            "lossless_available": self.lossless,
            "output": self.output,
            "layers": LAYERS,
            "min_zoom": min_zoom(self.original),
            "max_zoom": MAX_ZOOM,
        }

    def figures(self, options: TreeOptions) -> Dict[str, Any]:
        encoded = self.encoded(options)
        rows, columns, channels = encoded.shape
        raw_bytes = rows * columns * channels
        stats = encoded.stats
        return {
            "parameters": self._parameters(options),
            "file_bytes": encoded.file_bytes,
            "raw_bytes": raw_bytes,
            "ratio": raw_bytes / encoded.file_bytes,
            "nodes": dict(stats["nodes"]),
            "depth": stats["depth"],
            "canvas": stats["resolution"],
            "psnr": None if np.isinf(encoded.psnr) else encoded.psnr,
            "psnr_text": format_psnr(encoded.psnr),
            "seconds": encoded.seconds,
            "command": encode_command(self.name, self.output, options),
        }

    def save(self, options: TreeOptions) -> Dict[str, Any]:
        encoded = self.encoded(options)
        save_tree(encoded.tree, self.output, encoded.trailer)
        return {"saved": self.output, "file_bytes": os.path.getsize(self.output), **self.figures(options)}

    def _tile_source(self, query: Query) -> Tuple[TileSource, bool]:
        layer = query.choice("layer", LAYERS)
        if layer == "image":
            return self.original, False
        encoded = self.encoded(self._options(query))
        rows, columns = encoded.shape[:2]
        return TreeTiles(encoded.tree, image_window(encoded.tree, rows, columns)), layer == "map"

    def answer(self, method: str, route: str, query: Query) -> Reply:
        address = tile_address(route)
        if method == "GET" and address is not None:
            check_tile(self.original, *address)  # before building a tree for it
            source, outlines = self._tile_source(query)
            query.finish()
            return tile_reply(source, *address, outlines=outlines)
        if (method, route) == ("GET", "info"):
            query.finish()
            return json_reply(self.info())
        if (method, route) in (("GET", "figures"), ("POST", "save")):
            options = self._options(query)
            query.finish()
            return json_reply(self.figures(options) if route == "figures" else self.save(options))
        raise NotFound(f"no such request: {method} api/{route}")
