"""tavok view: its server over HTTP, its tiles against NumPy, and its page in a real browser."""

import concurrent.futures
import dataclasses
import gc
import http.client
import io
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
import tracemalloc
import urllib.parse

import numpy as np
import pytest
from child_signals import ctrl_c_by_default
from console_script import TAVOK

import tavok_tools
from tavok_cli.commands.info import describe
from tavok_cli.options import TreeOptions
from tavok_tools import _native

Image = pytest.importorskip("PIL.Image")
pytest.importorskip("xstatic.pkg.leaflet")

from tavok_cli.view import tiles  # noqa: E402
from tavok_cli.view.block_file_page import open_block_file  # noqa: E402
from tavok_cli.view.image_page import ImagePage, lossless_available  # noqa: E402
from tavok_cli.view.server import ViewServer  # noqa: E402

TILE = 256
DEFAULTS = TreeOptions(4, 2, 0.1)


def photo_like(rows, columns, channels, seed=0):
    """Smooth shading with noise and a flat patch: the tree gets constant and pixel blocks."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns]
    shading = 120 + 90 * np.sin(x / 9.0) * np.cos(y / 7.0)
    planes = [shading + 25 * k + rng.normal(0, 6, (rows, columns)) for k in range(channels)]
    image = np.clip(np.stack(planes, axis=2), 0, 255).astype(np.uint8)
    image[: rows // 3, : columns // 3] = rng.integers(0, 256, channels, dtype=np.uint8)
    return image


def save_png(image, path):
    Image.fromarray(image[:, :, 0] if image.shape[2] == 1 else image).save(path)
    return str(path)


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def png_pixels(data):
    with Image.open(io.BytesIO(data)) as opened:
        assert opened.mode == "RGBA"
        return np.asarray(opened)


# ---- independent references for tiles ----


def span_of(zoom):
    """Pixels across a tile at ``zoom``."""
    return TILE * 2**-zoom if zoom < 0 else TILE >> zoom


def tile_window(zoom, x, y, rows, columns):
    """(top, left, rows, columns) of the pixels that tile (x, y) at ``zoom`` shows."""
    span = span_of(zoom)
    top, left = y * span, x * span
    return top, left, min(span, rows - top), min(span, columns - left)


def averaged(pixels, step):
    """Each step x step block (the last ones cut short) as the average of its pixels, rounded half up."""
    rows, columns, channels = pixels.shape
    out = np.empty((-(-rows // step), -(-columns // step), channels), np.uint8)
    for i in range(out.shape[0]):
        for j in range(out.shape[1]):
            block = pixels[i * step : (i + 1) * step, j * step : (j + 1) * step].astype(np.float64)
            out[i, j] = np.floor(block.mean(axis=(0, 1)) + 0.5)
    return out


def outlined(picture, leaves, top, left, scale, step):
    """The outline of every leaf drawn one at a time: its first and last picture row and column;
    where outlines meet (leaves smaller than a picture pixel), pixel blocks over constant blocks."""
    colours = {ord("C"): (0, 160, 255), ord("B"): (255, 80, 0), ord("E"): (255, 255, 255)}
    height, width = picture.shape[:2]
    order = np.argsort([list(colours).index(kind) for kind in leaves["kind"]], kind="stable")
    for index in order:
        kind, row, column, side = (leaves[name][index] for name in ("kind", "row", "column", "side"))
        y0, x0 = (row - top) * scale // step, (column - left) * scale // step
        y1 = -(-(row - top + side) * scale // step)
        x1 = -(-(column - left + side) * scale // step)
        for edge_row in (y0, y1 - 1):
            if 0 <= edge_row < height:
                picture[edge_row, max(x0, 0) : max(min(x1, width), 0), :3] = colours[kind]
        for edge_column in (x0, x1 - 1):
            if 0 <= edge_column < width:
                picture[max(y0, 0) : max(min(y1, height), 0), edge_column, :3] = colours[kind]


def expected_tile(pixels, zoom, x, y, keep_alpha=True, tree=None, offset=(0, 0)):
    """The RGBA tile of ``pixels`` (the area shown); with ``tree``, outlined as a block map, the
    area lying at ``offset`` of the tree's canvas."""
    rows, columns, channels = pixels.shape
    top, left, height, width = tile_window(zoom, x, y, rows, columns)
    window = pixels[top : top + height, left : left + width]
    scale, step = (2**zoom, 1) if zoom >= 0 else (1, 2**-zoom)
    window = averaged(window, step) if step > 1 else window.repeat(scale, 0).repeat(scale, 1)
    picture = np.zeros((TILE, TILE, 4), np.uint8)
    shown = picture[: window.shape[0], : window.shape[1]]
    shown[:, :, :3] = window[:, :, :3] if channels >= 3 else window[:, :, :1]
    alpha = keep_alpha and tree is None and channels in (2, 4)
    shown[:, :, 3] = window[:, :, -1] if alpha else 255
    if tree is not None:
        leaves = _native.leaves(tree, offset[0] + top, offset[1] + left, height, width)
        outlined(shown, leaves, offset[0] + top, offset[1] + left, scale, step)
    return picture


# ---- a server in this process ----


class Served:
    def __init__(self, page):
        self.server = ViewServer(page, "127.0.0.1", 0)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.port = self.server.port
        self.base = f"/{self.server.token}/"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)

    def request(self, path, method="GET", host=None, body=None, headers=()):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            connection.putheader("Host", f"127.0.0.1:{self.port}" if host is None else host)
            for name, value in headers:
                connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def api(self, route, method="GET", **parameters):
        status, _, body = self.request(f"{self.base}api/{route}?{urllib.parse.urlencode(parameters)}", method)
        assert status == 200, body
        return body if route.startswith("tile/") else json.loads(body)


@pytest.fixture(scope="module")
def photo(tmp_path_factory):
    folder = tmp_path_factory.mktemp("photo")
    pixels = photo_like(300, 410, 3)
    return pixels, save_png(pixels, folder / "photo.png")


def image_page(path, output, options=DEFAULTS):
    return ImagePage(path, tavok_tools.read_image(path), output, options)


@pytest.fixture(scope="module")
def image_server(photo, tmp_path_factory):
    _, path = photo
    served = Served(image_page(path, str(tmp_path_factory.mktemp("out") / "photo.bim")))
    yield served
    served.close()


@pytest.fixture(scope="module")
def block_file(photo, tmp_path_factory):
    pixels, _ = photo
    encoded = tavok_tools.encode(pixels, 4, 2, 0.12)
    path = str(tmp_path_factory.mktemp("trees") / "photo.bim")
    encoded.save(path)
    return encoded, path


SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "sample.png")


@pytest.fixture(scope="module")
def cat(tmp_path_factory):
    """The README's sample photo, for the pages in the browser (and their screenshots)."""
    pixels = tavok_tools.read_image(SAMPLE).pixels
    return pixels, save_png(pixels, tmp_path_factory.mktemp("cat") / "cat.png")


@pytest.fixture(scope="module")
def cat_block_file(cat, tmp_path_factory):
    """The sample enlarged twice, past one tile, so that the map has overviews to show."""
    pixels = np.repeat(np.repeat(cat[0], 2, axis=0), 2, axis=1)
    encoded = tavok_tools.encode(pixels, 4, 2, 0.12)
    path = str(tmp_path_factory.mktemp("cat-tree") / "cat.bim")
    encoded.save(path)
    return encoded, path


@pytest.fixture(scope="module")
def block_file_server(block_file):
    served = Served(open_block_file(block_file[1]))
    yield served
    served.close()


# ---- the server refuses what is not its own page ----


@pytest.mark.parametrize(
    "path",
    ["/", "/api/info", "/favicon.ico", "/TOKEN-x/api/info", "/x{TOKEN}/", "/{SHORT}/api/info", "/{TOKEN}x/"],
)
def test_a_request_without_the_token_is_forbidden(image_server, path):
    token = image_server.server.token
    status, _, body = image_server.request(path.format(TOKEN=token, SHORT=token[:-1]).replace("TOKEN-x", "x"))
    assert status == 403
    assert b"token" in body


@pytest.mark.parametrize(
    "host", ["evil.example", "evil.example:{port}", "127.0.0.1:1", "127.0.0.2:{port}", ""]
)
def test_a_foreign_host_header_is_forbidden(image_server, host):
    status, _, body = image_server.request(
        image_server.base + "api/info", host=host.format(port=image_server.port)
    )
    assert status == 403
    assert f"127.0.0.1:{image_server.port}".encode() in body


@pytest.mark.parametrize("host", ["127.0.0.1:{port}", "localhost:{port}", "LOCALHOST:{port}"])
def test_the_own_address_is_served(image_server, host):
    status, headers, body = image_server.request(image_server.base, host=host.format(port=image_server.port))
    assert status == 200 and b"page.js" in body
    assert "default-src 'self'" in headers["Content-Security-Policy"]
    assert headers["Referrer-Policy"] == "no-referrer"


def test_the_address_without_its_last_slash_is_sent_to_the_page(image_server):
    status, headers, _ = image_server.request(image_server.base.rstrip("/"))
    assert status == 301 and headers["Location"] == image_server.base


@pytest.mark.parametrize(
    "route",
    [
        "../../../../etc/passwd",
        "%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "leaflet/../../../../../etc/passwd",
        "leaflet/images/layers.png",
        "leaflet/leaflet-src.js",
        "..%2fserver.py",
        "server.py",
        "page.js/",
        "api/../server.py",
        "api/tile/0/0/0.png/../../../server.py",
        "/etc/passwd",
    ],
)
def test_no_path_reaches_the_file_system(image_server, route):
    status, _, body = image_server.request(image_server.base + route)
    assert status == 404
    assert b"root:" not in body and b"import" not in body


@pytest.mark.parametrize("route", ["", "page.js", "page.css", "leaflet/leaflet.js", "leaflet/leaflet.css"])
def test_the_page_files_come_from_the_installed_package(image_server, route):
    status, headers, body = image_server.request(image_server.base + route)
    assert status == 200 and len(body) > 100
    assert headers["Content-Type"].split(";")[0] in ("text/html", "text/javascript", "text/css")


def _problems():
    lossless = [] if lossless_available() else [("figures", "p=4&b=2&t=0.1&lossless=1", 400, "losslessly")]
    return [
        ("figures", "p=0&b=2&t=0.1", 400, "pixels per block (p) must lie between 1 and 1024, not 0"),
        ("figures", "p=4096&b=2&t=0.1", 400, "pixels per block (p) must lie between 1 and 1024, not 4096"),
        ("figures", "p=four&b=2&t=0.1", 400, "pixels per block (p) must be a whole number, not 'four'"),
        ("figures", "p=4&b=2&t=-0.5", 400, "threshold (t) must be a finite number of at least 0, not -0.5"),
        ("figures", "p=4&b=2&t=nan", 400, "threshold (t) must be a finite number"),
        ("figures", "p=4&b=2&t=1e999", 400, "threshold (t) must be a finite number"),
        ("figures", "p=4&b=2", 400, "threshold (t) is missing"),
        ("figures", "p=4&p=5&b=2&t=0.1", 400, "pixels per block (p) is given twice"),
        ("figures", "p=4&b=2&t=0.1&scale=3", 400, "unknown parameter scale"),
        ("figures", "p=4&b=2&t=0.1&lossless=maybe", 400, "parameter lossless must be 1 or 0"),
        ("figures", "p=4&b=1&t=0.1", 400, "cannot build the tree"),
        ("figures", "p=4&b=2&t=0.1&x=%ff", 400, "query string"),
        ("tile/0/0/0.png", "layer=rendering&p=4&b=2", 400, "threshold (t) is missing"),
        ("tile/0/0/0.png", "layer=canvas", 400, "parameter layer must be one of image, rendering, map"),
        ("tile/0/0/0.png", "layer=image&p=4", 400, "unknown parameter p"),
        ("tile/6/0/0.png", "layer=image", 404, "zoom 6 lies outside -1..5"),
        ("tile/-2/0/0.png", "layer=image", 404, "zoom -2 lies outside -1..5"),
        ("tile/0/2/0.png", "layer=image", 404, "tile (2, 0) lies outside the 2 x 2 tiles of zoom 0"),
        ("tile/0/0/2.png", "layer=rendering&p=4&b=2&t=0.1", 404, "tile (0, 2) lies outside"),
        ("tile/0/0/0.jpg", "layer=image", 404, "no such request"),
        ("tile/0/0.png", "layer=image", 404, "no such request"),
        ("save", "p=4&b=2&t=0.1", 404, "no such request: GET api/save"),
        ("nothing", "", 404, "no such request"),
        *lossless,
    ]


@pytest.mark.parametrize(("route", "query", "status", "message"), _problems())
def test_bad_parameters_get_a_clear_answer_without_a_traceback(image_server, route, query, status, message):
    got, _, body = image_server.request(f"{image_server.base}api/{route}?{query}")
    assert got == status
    assert message in body.decode()
    assert b"Traceback" not in body


def test_a_request_body_is_refused_past_a_small_size(image_server):
    status, _, body = image_server.request(
        image_server.base + "api/save?p=4&b=2&t=0.1", method="POST", body=b"x" * 5000
    )
    assert status == 400 and b"5000 bytes" in body


def test_the_page_of_a_block_file_refuses_the_requests_of_an_image(block_file_server):
    for route in ("figures?p=4&b=2&t=0.1", "tile/0/0/0.png?layer=image", "tile/0/0/0.png?outlines=2"):
        status, _, _ = block_file_server.request(block_file_server.base + "api/" + route)
        assert status in (400, 404)


# ---- what the server answers ----


@pytest.mark.parametrize(
    "options",
    [TreeOptions(4, 2, 0.1), TreeOptions(2, 3, 0.05), TreeOptions(8, 2, 0.3), TreeOptions(4, 4, 0.0)],
)
def test_figures_are_those_of_the_encoded_tree(photo, image_server, options):
    pixels, _ = photo
    p, b, t = options.pixels_per_block, options.blocks_per_block, options.threshold
    figures = image_server.api("figures", p=p, b=b, t=t)
    encoded = tavok_tools.encode(pixels, p, b, t)
    # The block file's size from its bytes, not from the statistics.
    assert figures["file_bytes"] == len(tavok_tools.to_bytes(encoded.tree, encoded.trailer))
    assert figures["raw_bytes"] == pixels.size
    assert figures["ratio"] == pytest.approx(pixels.size / figures["file_bytes"])
    rendered = tavok_tools.decode(encoded).astype(np.float64)
    mse = np.mean((rendered - pixels) ** 2)
    if mse == 0:
        assert figures["psnr"] is None and figures["psnr_text"] == "inf dB (exact)"
    else:
        assert figures["psnr"] == pytest.approx(10 * np.log10(255**2 / mse), rel=1e-9)
    assert figures["nodes"] == dict(encoded.stats["nodes"])
    assert figures["canvas"] == encoded.tree.resolution()


def test_the_command_line_shown_writes_the_file_that_save_writes(photo, tmp_path):
    pixels, _ = photo
    # Names that need quoting in a shell.
    source = save_png(pixels, tmp_path / "my photo's.png")
    output = str(tmp_path / "out dir" / "tree $1.bim")
    os.mkdir(tmp_path / "out dir")
    served = Served(image_page(source, output))
    try:
        saved = served.api("save", "POST", p=2, b=3, t=0.15)
    finally:
        served.close()
    written = read_bytes(output)
    encoded = tavok_tools.encode(pixels, 2, 3, 0.15)
    assert written == tavok_tools.to_bytes(encoded.tree, encoded.trailer)
    assert saved["saved"] == output and saved["file_bytes"] == len(written)
    assert saved["command"] == f"tavok encode {shlex.quote(source)} {shlex.quote(output)} -p 2 -b 3 -t 0.15"
    os.remove(output)
    run_shown_command(saved["command"], tmp_path)
    assert read_bytes(output) == written


def run_shown_command(command, cwd):
    environment = dict(os.environ, PATH=sysconfig.get_path("scripts") + os.pathsep + os.environ["PATH"])
    result = subprocess.run(
        command, shell=True, cwd=cwd, env=environment, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr


def test_a_failed_save_leaves_nothing_and_says_why(photo, tmp_path):
    _, source = photo
    (tmp_path / "a file").write_bytes(b"kept")  # no folder can be made in its place
    served = Served(image_page(source, str(tmp_path / "a file" / "out.bim")))
    try:
        status, _, body = served.request(served.base + "api/save?p=4&b=2&t=0.1", method="POST")
    finally:
        served.close()
    assert status == 500 and b"cannot write" in body and b"Traceback" not in body
    assert os.listdir(tmp_path) == ["a file"] and (tmp_path / "a file").read_bytes() == b"kept"


# Past one tile at zoom 0 with odd sizes, so that every tile address below has edges cut short.
IMAGES = [
    pytest.param(photo_like(270, 301, 1, seed=1), id="grey"),
    pytest.param(photo_like(301, 265, 2, seed=2), id="grey-alpha"),
    pytest.param(photo_like(259, 287, 3, seed=3), id="rgb"),
    pytest.param(photo_like(287, 259, 4, seed=4), id="rgba"),
]
ADDRESSES = [(0, 0, 0), (1, 0, 0), (2, 1, 0), (3, 1, 1), (5, 3, 2), (-1, 0, 0)]


@pytest.mark.parametrize("pixels", IMAGES)
def test_tiles_of_an_image_are_its_pixels_its_rendering_and_its_block_map(tmp_path, pixels):
    served = Served(image_page(save_png(pixels, tmp_path / "image.png"), str(tmp_path / "image.bim")))
    encoded = tavok_tools.encode(pixels, 2, 2, 0.1)
    rendering = tavok_tools.decode(encoded)
    offset = tavok_tools.image_window(encoded.tree, *pixels.shape[:2])[:2]
    try:
        for zoom, x, y in ADDRESSES:
            image = png_pixels(served.api(f"tile/{zoom}/{x}/{y}.png", layer="image"))
            assert np.array_equal(image, expected_tile(pixels, zoom, x, y))
            shown = png_pixels(served.api(f"tile/{zoom}/{x}/{y}.png", layer="rendering", p=2, b=2, t=0.1))
            assert np.array_equal(shown, expected_tile(rendering, zoom, x, y))
            drawn = png_pixels(served.api(f"tile/{zoom}/{x}/{y}.png", layer="map", p=2, b=2, t=0.1))
            assert np.array_equal(
                drawn, expected_tile(rendering, zoom, x, y, tree=encoded.tree, offset=offset)
            )
    finally:
        served.close()


@pytest.mark.parametrize("step", [2, 3, 4, 16, 64])
@pytest.mark.parametrize(
    "piece_pixels", [1, 300, 1 << 21], ids=["a-block-a-piece", "small-pieces", "one-piece"]
)
def test_an_overview_averages_every_block_whatever_the_pieces(monkeypatch, step, piece_pixels):
    monkeypatch.setattr(tiles, "_PIECE_PIXELS", piece_pixels)
    rng = np.random.default_rng(step)
    for channels in (1, 3):
        pixels = rng.integers(0, 256, (101, 77, channels), dtype=np.uint8)
        pixels[:40] = 255  # sums at the top of their type
        source = tiles.ArrayTiles(pixels)
        window = tavok_tools.Window(3, 5, 95, 70)
        got = source.overview(window, step)
        assert np.array_equal(got, averaged(pixels[3:98, 5:75], step))


@pytest.mark.parametrize(
    "area_at, step",
    [((0, 0), 4), ((8, 16), 8), ((8, 16), 2), ((3, 5), 4)],
    ids=["canvas-origin", "on-the-grid", "small-step", "off-the-grid"],
)
def test_an_overview_of_a_block_file_averages_what_it_shows(monkeypatch, tmp_path, area_at, step):
    tree = tavok_tools.encode(photo_like(120, 110, 3, seed=7), 2, 2, 0.05).tree
    path = str(tmp_path / "tree.bim")
    tavok_tools.save(tree, path)
    top, left = area_at
    area = tavok_tools.Window(top, left, 100, 90)
    shown = _native.render_window(tree, *area)
    source = tiles.TreeTiles(tavok_tools.open_block_file(path), area)
    # Windows of whole cells, cut short at the bottom, at the right, and at both.
    for window in [(0, 0, 96, 88), (16, 8, 84, 40), (8, 16, 32, 74), (0, 0, 100, 90)]:
        got = source.overview(tavok_tools.Window(*window), step)
        rows, columns = window[0] + window[2], window[1] + window[3]
        assert np.array_equal(got, averaged(shown[window[0] : rows, window[1] : columns], step)), window
    if top % step == 0 and left % step == 0:
        # Whole cells on the canvas's grid come from the file's own overview.
        monkeypatch.setattr(tiles, "reduced", None)
        source.overview(tavok_tools.Window(0, 0, 96, 88), step)


def test_the_block_map_tile_at_zoom_zero_is_the_toolkits_block_map(photo, image_server):
    pixels, _ = photo
    encoded = tavok_tools.encode(pixels, 4, 2, 0.1)
    drawn = png_pixels(image_server.api("tile/0/1/0.png", layer="map", p=4, b=2, t=0.1))
    window = tavok_tools.image_window(encoded.tree, *pixels.shape[:2])
    width = pixels.shape[1] - TILE
    picture = tavok_tools.block_map(
        encoded.tree, rows=TILE, columns=width, top=window.top, left=window.left + TILE, scale=1
    )
    assert np.array_equal(drawn[:, :width, :3], picture)
    assert (drawn[:, :width, 3] == 255).all() and (drawn[:, width:] == 0).all()


@pytest.mark.parametrize("with_trailer", [True, False], ids=["image", "canvas"])
def test_tiles_of_a_block_file_show_its_image_or_its_canvas(photo, tmp_path, with_trailer):
    pixels, _ = photo
    encoded = tavok_tools.encode(pixels, 4, 3, 0.1)
    path = str(tmp_path / "tree.bim")
    tavok_tools.save(encoded.tree, path, encoded.trailer if with_trailer else None)
    served = Served(open_block_file(path))
    side = encoded.tree.resolution()
    window = tavok_tools.image_window(encoded.tree, *pixels.shape[:2]) if with_trailer else (0, 0, side, side)
    area = _native.render_window(encoded.tree, *window)
    try:
        info = served.api("info")
        assert (info["rows"], info["columns"], info["area"]) == (
            window[2],
            window[3],
            "image" if with_trailer else "canvas",
        )
        trailer = encoded.trailer if with_trailer else None
        assert info["figures"] == json.loads(
            json.dumps(dataclasses.asdict(describe(tavok_tools.tree_stats(encoded.tree), trailer, path)))
        )
        for zoom, x, y in [(0, 0, 0), (0, 1, 1), (2, 3, 2), (-1, 0, 0), (info["min_zoom"], 0, 0)]:
            shown = png_pixels(served.api(f"tile/{zoom}/{x}/{y}.png"))
            assert np.array_equal(shown, expected_tile(area, zoom, x, y))
            outlined_tile = png_pixels(served.api(f"tile/{zoom}/{x}/{y}.png", outlines=1))
            assert np.array_equal(
                outlined_tile, expected_tile(area, zoom, x, y, tree=encoded.tree, offset=window[:2])
            )
    finally:
        served.close()


def test_memory_does_not_grow_with_the_tiles_served(block_file_server):
    addresses = [(zoom, x, y) for zoom in (-1, 0, 1, 2) for x in range(4) for y in range(4)]
    addresses = [
        address
        for address in addresses
        if block_file_server.request(block_file_server.base + "api/tile/{}/{}/{}.png".format(*address))[0]
        == 200
    ]
    tracemalloc.start()
    try:
        for zoom, x, y in addresses:
            block_file_server.api(f"tile/{zoom}/{x}/{y}.png", outlines=1)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(5):
            for zoom, x, y in addresses:
                block_file_server.api(f"tile/{zoom}/{x}/{y}.png", outlines=1)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert len(addresses) >= 20
    assert after - before < 256 << 10


def test_a_burst_of_concurrent_tile_requests_gets_every_tile_right(photo, image_server):
    requests = [
        (layer, zoom, x, y)
        for layer in ("image", "rendering", "map")
        for zoom, x, y in [
            (0, 0, 0),
            (0, 1, 0),
            (0, 0, 1),
            (0, 1, 1),
            (1, 0, 0),
            (1, 2, 1),
            (-1, 0, 0),
            (2, 5, 3),
        ]
    ]

    def fetch(request):
        layer, zoom, x, y = request
        tree_parameters = {} if layer == "image" else {"p": 4, "b": 2, "t": 0.2}
        return image_server.api(f"tile/{zoom}/{x}/{y}.png", layer=layer, **tree_parameters)

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        together = list(pool.map(fetch, requests * 3, timeout=120))
    assert time.monotonic() - started < 120
    alone = [fetch(request) for request in requests]
    assert together == alone * 3


# ---- the command ----


def start_command(*args, cwd):
    process = subprocess.Popen(
        [TAVOK, "view", "--no-browser", *args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=ctrl_c_by_default,
    )
    heading = process.stdout.readline()
    address = process.stdout.readline().strip()
    if not heading.startswith("Serving"):
        with process:
            process.kill()
            pytest.fail(heading + process.stderr.read())
    return process, address


@pytest.mark.parametrize("kind", ["image", "block file"])
def test_the_command_serves_until_ctrl_c(photo, block_file, tmp_path, kind):
    source = photo[1] if kind == "image" else block_file[1]
    process, address = start_command(source, cwd=tmp_path)
    with process:  # its pipes are closed whatever happens
        try:
            assert re.fullmatch(r"http://127\.0\.0\.1:[0-9]+/[A-Za-z0-9_-]{32}/", address)
            parts = urllib.parse.urlsplit(address)
            connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
            connection.request("GET", parts.path + "api/info")
            info = json.loads(connection.getresponse().read())
            connection.close()
            assert info["mode"] == kind and info["name"] == source
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=30)
        finally:
            process.kill()
    assert process.returncode == 0, err
    assert "stopped" in out and err == ""


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        (["missing.png"], 1, "missing.png"),
        (["{photo}", "--host", "0.0.0.0"], 1, "cannot serve on 0.0.0.0"),
        (["{photo}", "--host", "localhost"], 1, "give an IP address"),
        # A wrong command line, whatever the files: status 2, as argparse exits.
        (["{tree}", "-o", "x.bim"], 2, "a block file has none"),
        (["{tree}", "--output-file", "x.bim"], 2, "a block file has none"),
        (["{photo}", "-o", "{photo}"], 1, "is the input"),
    ],
)
def test_the_command_refuses_with_one_line(photo, block_file, tmp_path, args, status, message):
    args = [arg.format(photo=photo[1], tree=block_file[1]) for arg in args]
    result = subprocess.run(
        [TAVOK, "view", "--no-browser", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == status
    assert message in result.stderr and len(result.stderr.splitlines()) == 1


def test_the_other_commands_load_nothing_of_the_page():
    code = (
        "import sys; from tavok_cli.main import main; "
        "loaded = [name for name in sys.modules if name.startswith(('xstatic.pkg.leaflet', 'http.server', 'tavok_cli.view'))]; "
        "print(loaded)"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.strip() == "[]", result.stderr


# ---- the page in a real browser ----


def chrome():
    """A headless Chromium driven by its WebDriver, or a skip when they are not installed."""
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if browser is None or driver is None:
        pytest.skip("needs Chromium and its driver (Debian: apt-get install chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--window-size=1400,900",
        "--force-device-scale-factor=1",
        "--disable-dev-shm-usage",
    ):
        options.add_argument(argument)
    # The browser is no part of what is tested: under the sanitized test run it must not
    # inherit the sanitizer's runtime, which it was not built for.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    return webdriver.Chrome(options=options, service=Service(driver, env=environment))


@pytest.fixture(scope="module")
def browser():
    driver = chrome()
    yield driver
    driver.quit()


def wait_for(driver, script, *arguments, timeout=30):
    """Waits until the page is settled and ``script`` (JavaScript returning a value, given
    ``arguments``) is true."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if driver.execute_script("return document.body.dataset.state") == "ready" and driver.execute_script(
            script, *arguments
        ):
            return
        time.sleep(0.05)
    raise AssertionError(f"the page did not settle with {script}: {driver.find_element('id', 'error').text}")


def text_of(driver, element):
    return driver.find_element("id", element).text


# Taken before any test changes the working folder.
SCREENSHOTS = os.environ.get("TAVOK_SCREENSHOTS") and os.path.abspath(os.environ["TAVOK_SCREENSHOTS"])


def screenshot(driver, name, tmp_path):
    """The browser's screenshot, kept in TAVOK_SCREENSHOTS (the README's pictures) when it is set."""
    path = os.path.join(SCREENSHOTS or str(tmp_path), name)
    driver.save_screenshot(path)
    with Image.open(path) as opened:
        picture = np.asarray(opened.convert("RGB"))
    # The map area holds the picture: many colours, not an empty grey page.
    assert len(np.unique(picture[:, 400:].reshape(-1, 3), axis=0)) > 200
    return path


LOADED_TILES = """
return [...document.querySelectorAll('.layer-' + arguments[0] + ' img.leaflet-tile-loaded')]
  .map((img) => img.getAttribute('src'));
"""
MAP_VIEW = """
const map = window.tavokView.maps()[arguments[0]];
const bounds = map.getPixelBounds();
return [map.getZoom(), bounds.min.x, bounds.min.y, bounds.max.x, bounds.max.y];
"""


def tile_address_of(source):
    zoom, x, y = re.search(r"api/tile/(-?[0-9]+)/([0-9]+)/([0-9]+)\.png", source).groups()
    return int(zoom), int(x), int(y)


def fetch_tile(served, source):
    """The tile that the page received, asked for again at the same address."""
    status, _, body = served.request(served.base + source)
    assert status == 200
    return png_pixels(body)


def tiles_in_sight(driver, map_index, rows, columns):
    """The zoom of a map and the tiles that its view overlaps."""
    zoom, x0, y0, x1, y1 = driver.execute_script(MAP_VIEW, map_index)
    span = span_of(zoom)
    across, down = -(-columns // span), -(-rows // span)
    return zoom, {
        (zoom, x, y)
        for x in range(max(0, int(x0 // TILE)), min(across, -(-int(x1) // TILE)))
        for y in range(max(0, int(y0 // TILE)), min(down, -(-int(y1) // TILE)))
    }


def check_visible_tiles(driver, served, layer, reference, map_index=0, tree=None, offset=(0, 0)):
    """Every tile in sight arrives on the page, and each has the pixels of ``reference`` (the area
    shown) at its place, outlined when ``tree`` is given. Returns the map's zoom."""
    rows, columns = reference.shape[:2]
    deadline = time.monotonic() + 30
    while True:
        zoom, in_sight = tiles_in_sight(driver, map_index, rows, columns)
        sources = driver.execute_script(LOADED_TILES, layer)
        on_page = {tile_address_of(source): source for source in sources}
        if in_sight and in_sight <= set(on_page):
            break
        assert time.monotonic() < deadline, (in_sight, sorted(on_page))
        time.sleep(0.05)
    for address in in_sight:
        shown = fetch_tile(served, on_page[address])
        assert np.array_equal(shown, expected_tile(reference, *address, tree=tree, offset=offset)), address
    return zoom


def test_the_page_of_an_image_follows_the_threshold_and_saves_what_the_command_writes(
    browser, cat, tmp_path, monkeypatch
):
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    # Names as a user types them, relative to the folder the command runs in.
    monkeypatch.chdir(tmp_path)
    pixels = cat[0]
    source, output = save_png(pixels, "cat.png"), "cat.bim"
    served = Served(image_page(source, output))
    try:
        browser.get(f"http://127.0.0.1:{served.port}{served.base}")
        wait_for(browser, "return document.getElementById('figure-file-bytes') !== null")
        start = tavok_tools.encode(pixels, 4, 2, 0.1)
        assert text_of(browser, "figure-file-bytes") == f"{start.file_bytes:,} B"
        assert browser.find_element("id", "lossless-control").is_displayed() == lossless_available()
        before = driver_tile(browser, served, "map")

        slider = browser.find_element("id", "threshold")
        slider.click()  # the middle of the slider: 0.25
        slider.send_keys(Keys.HOME, *[Keys.ARROW_RIGHT] * 30)
        wait_for(browser, "return document.getElementById('command').textContent.endsWith('-t 0.15')")
        assert browser.find_element("id", "threshold-number").get_attribute("value") == "0.15"
        chosen = tavok_tools.encode(pixels, 4, 2, 0.15)
        assert text_of(browser, "figure-file-bytes") == f"{chosen.file_bytes:,} B"
        assert text_of(browser, "figure-psnr") == f"{chosen.psnr:.2f} dB"
        assert text_of(browser, "figure-constant") == str(chosen.stats["nodes"]["constant"])

        # The block map on the right now shows the new tree, and the rendering on the left is its rendering.
        after = driver_tile(browser, served, "map")
        assert "t=0.15" in after[0] and not np.array_equal(after[1], before[1])
        rendering = tavok_tools.decode(chosen.tree, rows=pixels.shape[0], columns=pixels.shape[1])
        offset = tavok_tools.image_window(chosen.tree, *pixels.shape[:2])[:2]
        check_visible_tiles(browser, served, "map", rendering, 1, chosen.tree, offset)
        Select(browser.find_element("id", "left-layer")).select_by_value("rendering")
        wait_for(browser, "return document.querySelector('.layer-rendering') !== null")
        check_visible_tiles(browser, served, "rendering", rendering)

        browser.find_element("id", "compare").send_keys(Keys.HOME, *[Keys.ARROW_RIGHT] * 30)
        clip = browser.find_element("id", "map-right").value_of_css_property("clip-path")
        assert clip == "inset(0px 0px 0px 30%)"
        screenshot(browser, "view-image.png", tmp_path)

        browser.find_element("id", "save").click()
        wait_for(browser, "return document.getElementById('saved').textContent.startsWith('Saved')")
        written = read_bytes(output)
        assert written == tavok_tools.to_bytes(chosen.tree, chosen.trailer)
        assert text_of(browser, "saved") == f"Saved {output}: {len(written):,} B"
        command = text_of(browser, "command")
        os.remove(output)
        run_shown_command(command, tmp_path)
        assert read_bytes(output) == written

        browser.find_element("css selector", "input[value='side-by-side']").click()
        left = browser.find_element("id", "map-left").rect
        right = browser.find_element("id", "map-right").rect
        assert (
            right["x"] >= left["x"] + left["width"]
            and not browser.find_element("id", "compare").is_displayed()
        )
    finally:
        served.close()


def driver_tile(driver, served, layer):
    """The source and the pixels of one tile that the page shows in ``layer``."""
    source = sorted(driver.execute_script(LOADED_TILES, layer))[0]
    return source, fetch_tile(served, source)


def test_the_page_of_a_block_file_pans_and_zooms_like_a_map(browser, cat_block_file, tmp_path):
    served = Served(open_block_file(cat_block_file[1]))
    try:
        pan_and_zoom(browser, served, *cat_block_file, tmp_path)
    finally:
        served.close()


def pan_and_zoom(browser, served, encoded, path, tmp_path):
    from selenium.webdriver.common.action_chains import ActionChains

    rows, columns = encoded.shape[:2]
    offset = tavok_tools.image_window(encoded.tree, rows, columns)
    area = _native.render_window(encoded.tree, *offset)
    browser.get(f"http://127.0.0.1:{served.port}{served.base}")
    wait_for(browser, "return document.querySelector('.layer-rendering img.leaflet-tile-loaded') !== null")
    assert text_of(browser, "figure-file-bytes") == f"{os.path.getsize(path):,} B"
    # The page writes a multiplication sign.
    assert text_of(browser, "figure-image") == f"{columns} \u00d7 {rows}"
    first = check_visible_tiles(browser, served, "rendering", area)

    zoom_in = browser.find_element("css selector", ".leaflet-control-zoom-in")
    zoom_in.click()
    wait_for(browser, f"return window.tavokView.maps()[0].getZoom() === {first + 1}")
    check_visible_tiles(browser, served, "rendering", area)
    before = tiles_in_sight(browser, 0, rows, columns)
    ActionChains(browser).drag_and_drop_by_offset(
        browser.find_element("id", "map-left"), -300, -200
    ).perform()
    assert tiles_in_sight(browser, 0, rows, columns) != before
    check_visible_tiles(browser, served, "rendering", area)

    zoom_out = browser.find_element("css selector", ".leaflet-control-zoom-out")
    for _ in range(3):
        zoom_out.click()
    wait_for(browser, f"return window.tavokView.maps()[0].getZoom() === {first - 2}")
    assert first - 2 < 0  # an overview: each tile pixel the average of several
    check_visible_tiles(browser, served, "rendering", area)

    browser.find_element("id", "outlines").click()
    wait_for(
        browser,
        "return [...document.querySelectorAll('.layer-rendering img')].every((img) => img.src.includes('outlines=1'))",
    )
    zoom_in.click()
    wait_for(browser, f"return window.tavokView.maps()[0].getZoom() === {first - 1}")
    check_visible_tiles(browser, served, "rendering", area, tree=encoded.tree, offset=offset[:2])
    # Back to the whole image, for the picture.
    browser.execute_script(f"window.tavokView.maps()[0].setView([{-rows / 2}, {columns / 2}], {first})")
    check_visible_tiles(browser, served, "rendering", area, tree=encoded.tree, offset=offset[:2])
    screenshot(browser, "view-block-file.png", tmp_path)


@pytest.fixture
def cat_page(browser, cat, tmp_path, monkeypatch):
    """The page of the sample photo in the browser, its first figures shown."""
    # Names as a user types them, for the pictures.
    monkeypatch.chdir(tmp_path)
    served = Served(image_page(save_png(cat[0], "cat.png"), "cat.bim"))
    try:
        browser.get(f"http://127.0.0.1:{served.port}{served.base}")
        wait_for(browser, "return document.getElementById('figure-file-bytes') !== null")
        yield served
    finally:
        served.close()


# Each map's zoom and centre, whether it shows the whole image (rows, columns) at the largest zoom
# that does, and where its inside and its zoom buttons lie in the viewport.
PANES = """
const image = L.latLngBounds([-arguments[0], 0], [0, arguments[1]]);
const inside = (element) => {
  const r = element.getBoundingClientRect();
  return [r.left + element.clientLeft, r.top + element.clientTop, element.clientWidth, element.clientHeight];
};
const outside = (element) => {
  const r = element.getBoundingClientRect();
  return [r.left, r.top, r.width, r.height];
};
return window.tavokView.maps().map((map) => {
  const element = map.getContainer();
  const size = map.getSize();
  return {
    zoom: map.getZoom(),
    centre: [map.getCenter().lat, map.getCenter().lng],
    fitted: size.x === element.clientWidth && size.y === element.clientHeight
      && map.getBounds().contains(image) && map.getZoom() === map.getBoundsZoom(image),
    inside: inside(element),
    buttons: outside(element.querySelector('.leaflet-control-zoom')),
  };
});
"""
FITTED = f"return (() => {{{PANES}}})().every((pane) => pane.fitted);"
BACKGROUND = (0x77, 0x77, 0x77)  # page.css: the maps' grey


def panes_of(driver, rows, columns):
    return driver.execute_script(PANES, rows, columns)


def picture_size_in(picture, pane):
    """(columns, rows) of what a pane shows in a screenshot over its grey, its zoom buttons left out."""
    x, y, width, height = (round(value) for value in pane["inside"])
    area = picture[y : y + height, x : x + width].copy()
    bx, by, bwidth, bheight = (round(value) for value in pane["buttons"])
    area[by - y : by - y + bheight, bx - x : bx - x + bwidth] = BACKGROUND
    shown = (area != BACKGROUND).any(axis=2)
    used_rows, used_columns = np.flatnonzero(shown.any(axis=1)), np.flatnonzero(shown.any(axis=0))
    return used_columns[-1] - used_columns[0] + 1, used_rows[-1] - used_rows[0] + 1


def test_side_by_side_each_pane_shows_the_whole_image_at_any_window_size(browser, cat, cat_page, tmp_path):
    pixels = cat[0]
    rows, columns = pixels.shape[:2]
    encoded = tavok_tools.encode(pixels, 4, 2, 0.1)
    rendering = tavok_tools.decode(encoded)
    offset = tavok_tools.image_window(encoded.tree, rows, columns)[:2]
    browser.find_element("css selector", "input[value='side-by-side']").click()
    try:
        # The window of the other tests, a smaller one (a smaller zoom fits), and back.
        for width, height in [(1400, 900), (1000, 700), (1400, 900)]:
            browser.set_window_size(width, height)
            wait_for(browser, FITTED, rows, columns)
            check_visible_tiles(browser, cat_page, "image", pixels, 0)
            check_visible_tiles(browser, cat_page, "map", rendering, 1, encoded.tree, offset)
            if (width, height) == (1400, 900):
                screenshot(browser, "view-side-by-side.png", tmp_path)
            with Image.open(io.BytesIO(browser.get_screenshot_as_png())) as opened:
                picture = np.asarray(opened.convert("RGB"))
            for pane in panes_of(browser, rows, columns):
                scale = 2 ** pane["zoom"]
                assert picture_size_in(picture, pane) == (columns * scale, rows * scale), pane
    finally:
        browser.set_window_size(1400, 900)


def test_side_by_side_panning_or_zooming_one_pane_moves_the_other_alike(browser, cat, cat_page):
    from selenium.webdriver.common.action_chains import ActionChains

    rows, columns = cat[0].shape[:2]
    browser.find_element("css selector", "input[value='side-by-side']").click()
    wait_for(browser, FITTED, rows, columns)
    for moved, move in [
        ("map-left", lambda pane: ActionChains(browser).drag_and_drop_by_offset(pane, -120, -60).perform()),
        ("map-right", lambda pane: pane.find_element("css selector", ".leaflet-control-zoom-in").click()),
        ("map-right", lambda pane: ActionChains(browser).drag_and_drop_by_offset(pane, 80, 40).perform()),
    ]:
        before = panes_of(browser, rows, columns)
        move(browser.find_element("id", moved))
        left, right = panes_of(browser, rows, columns)
        assert (left["zoom"], left["centre"]) != (before[0]["zoom"], before[0]["centre"]), moved
        # The panes differ in width by the border between them: their centres meet within a pixel.
        pixel = 2.0 ** -left["zoom"]
        assert right["zoom"] == left["zoom"], moved
        assert right["centre"] == pytest.approx(left["centre"], abs=pixel), moved


# Records the page's requests for figures (and saves): the tiles are images, not fetched.
RECORD_REQUESTS = """
window.asked = [];
const fetched = window.fetch;
window.fetch = (url, options) => { window.asked.push(String(url)); return fetched(url, options); };
"""


@pytest.mark.parametrize(
    ("field", "refused", "shown", "accepted", "parameter"),
    [
        ("pixels-per-block", "", "", "8", "p=8"),
        ("blocks-per-block", "", "", "3", "b=3"),
        ("threshold-number", "", "", "0.2", "t=0.2"),
        ("pixels-per-block", "300", "pixels per block (p) must lie between 1 and 256, not 300", "2", "p=2"),
        ("blocks-per-block", "0", "blocks per block (b) must lie between 1 and 16, not 0", "4", "b=4"),
        ("pixels-per-block", "2.5", "pixels per block (p) must be a whole number, not 2.5", "8", "p=8"),
        ("threshold-number", "-1", "threshold (t) must be at least 0, not -1", "0.3", "t=0.3"),
    ],
)
def test_a_field_is_sent_only_once_it_holds_a_value_in_its_range(
    browser, cat_page, field, refused, shown, accepted, parameter
):
    from selenium.webdriver.common.keys import Keys

    browser.execute_script(RECORD_REQUESTS)
    element = browser.find_element("id", field)
    for typed in (refused, accepted):
        element.send_keys(Keys.CONTROL, "a")
        element.send_keys(Keys.BACKSPACE, typed, Keys.TAB)  # the field's change, as it loses focus
        if typed == refused:
            wait_for(browser, "return document.getElementById('error').textContent === arguments[0]", shown)
    # Events are handled in order: a request for the refused value would come first.
    wait_for(browser, "return window.asked.length > 0")
    asked = browser.execute_script("return window.asked")
    assert len(asked) == 1 and parameter in asked[0].split("?")[1].split("&"), asked
    assert text_of(browser, "error") == ""
