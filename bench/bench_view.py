"""Answers of the tavok view server for a 12-megapixel photo, over HTTP on 127.0.0.1.

- a threshold change: the figures request (the tree rebuilt) and then the tiles of one screen
  (1920 x 1080, the picture fitted to it) for the block map (the page's first view: the image,
  which does not change, beside the block map), then for the rendering and the block map, fetched
  on six connections as a browser does;
- a block file of the same photo: opening it (load and first screen of tiles), and single tiles at
  full size from a warm file.

With --block-file PATH, only the last for that file (a large one, say): opening it, its first
screen, and single tiles; and the command `tavok view PATH` run afresh, from its start to its
first screen of tiles served, once without the file's saved index and once with it. Prints the
median of each in milliseconds, and the load average (other work on the machine).

    python bench/bench_view.py [--side PIXELS] [--block-file PATH]
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from synthetic import photo_like

import tavok_tools
from tavok_cli.options import TreeOptions
from tavok_cli.view.block_file_page import open_block_file
from tavok_cli.view.image_page import ImagePage
from tavok_cli.view.server import ViewServer
from tavok_cli.view.tiles import TILE_SIDE, tile_count

SCREEN = (1080, 1920)
CONNECTIONS = 6


def screen_tiles(rows, columns):
    """The zoom that fits the picture to the screen and the tiles it shows."""
    zoom = 0
    while rows * 2.0**zoom > SCREEN[0] or columns * 2.0**zoom > SCREEN[1]:
        zoom -= 1
    return [(zoom, x, y) for x in range(tile_count(columns, zoom)) for y in range(tile_count(rows, zoom))]


class Client:
    def __init__(self, server):
        self.server = server
        self.local = threading.local()

    def get(self, route):
        connection = getattr(self.local, "connection", None)
        if connection is None:
            connection = self.local.connection = http.client.HTTPConnection("127.0.0.1", self.server.port)
        connection.request("GET", f"/{self.server.token}/api/{route}")
        response = connection.getresponse()
        body = response.read()
        assert response.status == 200, body
        return body


def serve(page):
    server = ViewServer(page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def milliseconds(action, repeats):
    times = []
    for index in range(repeats):
        started = time.perf_counter()
        action(index)
        times.append((time.perf_counter() - started) * 1000)
    return statistics.median(times)


def time_block_file(path, pool):
    """Opening the block file at path and its first screen; then single tiles at full size."""
    started = time.perf_counter()
    page = open_block_file(path)
    server = serve(page)
    client = Client(server)
    tiles = screen_tiles(page.tiles.rows, page.tiles.columns)
    list(pool.map(client.get, [f"tile/{z}/{x}/{y}.png" for z, x, y in tiles]))
    opened = (time.perf_counter() - started) * 1000
    down, across = tile_count(page.tiles.rows, 0), tile_count(page.tiles.columns, 0)
    tile = milliseconds(
        lambda index: client.get(f"tile/0/{index % across}/{index // across % down}.png"), 100
    )
    server.shutdown()
    print(
        f"block file ({os.path.getsize(path)} B, {page.tiles.rows}x{page.tiles.columns} shown): first screen of "
        f"{len(tiles)} tiles {opened:.0f} ms, a {TILE_SIDE}x{TILE_SIDE} tile {tile:.1f} ms"
    )


class CommandServer:
    """The address of a `tavok view` run in a process of its own, as its first lines print it."""

    def __init__(self, process):
        for line in process.stdout:
            if line.strip().startswith("http://"):
                address = urllib.parse.urlsplit(line.strip())
                break
        else:
            raise RuntimeError("tavok view printed no address")
        self.port = address.port
        self.token = address.path.strip("/")


def time_command(path, pool):
    """From the start of `tavok view PATH` to its first screen of tiles served, in a fresh process:
    its imports, the file opened, the page's figures and tiles."""
    started = time.perf_counter()
    process = subprocess.Popen(
        [sys.executable, "-m", "tavok_cli", "view", path, "--no-browser"],
        stdout=subprocess.PIPE,
        text=True,
        # Started from a background job, the command would inherit SIGINT ignored.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        client = Client(CommandServer(process))
        info = json.loads(client.get("info"))
        tiles = screen_tiles(info["rows"], info["columns"])
        list(pool.map(client.get, [f"tile/{z}/{x}/{y}.png" for z, x, y in tiles]))
        return (time.perf_counter() - started) * 1000
    finally:
        process.send_signal(signal.SIGINT)
        process.communicate()


def time_first_pictures(path, pool):
    index = path + ".idx"
    if os.path.exists(index):
        os.remove(index)
    fresh = time_command(path, pool)
    tavok_tools.open_block_file(path, save_index=True)
    saved = time_command(path, pool)
    os.remove(index)
    print(
        f"tavok view, from its start to the first screen: {fresh:.0f} ms, with the index saved {saved:.0f} ms"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=3464, help="side of the square photo (default: 12 MP)")
    parser.add_argument("--block-file", help="time only opening this block file and its tiles")
    arguments = parser.parse_args()
    side = arguments.side
    with tempfile.TemporaryDirectory() as folder, concurrent.futures.ThreadPoolExecutor(CONNECTIONS) as pool:
        if arguments.block_file:
            time_block_file(arguments.block_file, pool)
            time_first_pictures(arguments.block_file, pool)
            print("load average: " + " ".join(f"{load:.1f}" for load in os.getloadavg()))
            return
        pixels = photo_like(side)
        image_path = os.path.join(folder, "photo.png")
        tavok_tools.write_image(image_path, pixels)
        server = serve(
            ImagePage(image_path, tavok_tools.read_image(image_path), "out.bim", TreeOptions(4, 2, 0.1))
        )
        client = Client(server)
        tiles = screen_tiles(side, side)

        def threshold_change(layers, index):
            query = f"p=4&b=2&t={0.05 + 0.02 * index}"
            started = time.perf_counter()
            client.get(f"figures?{query}")
            built = time.perf_counter()
            routes = [f"tile/{z}/{x}/{y}.png?layer={layer}&{query}" for layer in layers for z, x, y in tiles]
            list(pool.map(client.get, routes))
            return (built - started) * 1000, (time.perf_counter() - built) * 1000

        for layers in (["map"], ["rendering", "map"]):
            runs = [threshold_change(layers, index) for index in range(5)]
            figures, shown = (statistics.median(run[part] for run in runs) for part in (0, 1))
            print(
                f"image {side}x{side}, threshold change: figures (tree rebuilt) {figures:.0f} ms, then "
                f"{len(layers) * len(tiles)} tiles of {' and '.join(layers)} {shown:.0f} ms: "
                f"{figures + shown:.0f} ms"
            )
        server.shutdown()

        tree_path = os.path.join(folder, "photo.bim")
        tavok_tools.encode(pixels).save(tree_path)
        time_block_file(tree_path, pool)
        print("load average: " + " ".join(f"{load:.1f}" for load in os.getloadavg()))


if __name__ == "__main__":
    main()
