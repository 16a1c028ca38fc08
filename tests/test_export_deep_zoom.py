"""to_deep_zoom and tavok export to Deep Zoom: the descriptor by the Deep Zoom rules, every PNG
tile against the box averages of the image, and the image opened by Leaflet in Chromium."""

import functools
import http.server
import os
import shutil
import subprocess
import threading
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest
from box_averages import box_average
from console_script import TAVOK
from test_export_ome_zarr import block_file_of, noise

import tavok_tools
from tavok_tools.export import tile_files

Image = pytest.importorskip("PIL.Image")


def tile_pixels(path):
    with Image.open(path) as opened:
        pixels = np.asarray(opened)
    return pixels if pixels.ndim == 3 else pixels[:, :, None]


@pytest.fixture(params=["imagecodecs", "Pillow"])
def tile_encoder(request, monkeypatch):
    """Tiles encoded by imagecodecs, or by Pillow as where imagecodecs is not installed."""
    if request.param == "imagecodecs":
        pytest.importorskip("imagecodecs")
    else:
        monkeypatch.setattr(tile_files, "_imagecodecs", lambda: None)
    return request.param


@pytest.mark.parametrize(
    ("shape", "tile_size", "overlap"),
    [((300, 530, 3), 64, 1), ((37, 61, 1), 8, 2), ((1, 1, 3), 254, 1), ((129, 128, 4), 32, 0)],
)
def test_every_tile_is_its_box_average_window(tmp_path, tile_encoder, shape, tile_size, overlap):
    image = noise(*shape)
    block_file = block_file_of(image, tmp_path / "image.bim")
    destination = tmp_path / "image.dzi"
    exported = tavok_tools.to_deep_zoom(
        block_file, destination, tile_size=tile_size, overlap=overlap, tile_format="png", threads=3
    )
    descriptor = ElementTree.parse(destination).getroot()
    namespace = "{http://schemas.microsoft.com/deepzoom/2008}"
    assert descriptor.tag == namespace + "Image"
    assert descriptor.attrib == {"Format": "png", "Overlap": str(overlap), "TileSize": str(tile_size)}
    size = descriptor.find(namespace + "Size").attrib
    assert (int(size["Height"]), int(size["Width"])) == shape[:2]
    levels = int(np.ceil(np.log2(max(shape[:2])))) + 1
    assert exported.level_shapes[0] == shape[:2] and exported.level_shapes[-1] == (1, 1)
    assert sorted(os.listdir(tmp_path / "image_files"), key=int) == [str(level) for level in range(levels)]
    for level in range(levels):
        expected = box_average(image, levels - 1 - level)
        rows, columns = expected.shape[:2]
        assert exported.level_shapes[levels - 1 - level] == (rows, columns)
        names = set()
        for row in range(-(-rows // tile_size)):
            for column in range(-(-columns // tile_size)):
                name = f"{column}_{row}.png"
                names.add(name)
                top, left = max(row * tile_size - overlap, 0), max(column * tile_size - overlap, 0)
                bottom = min((row + 1) * tile_size + overlap, rows)
                right = min((column + 1) * tile_size + overlap, columns)
                tile = tile_pixels(tmp_path / "image_files" / str(level) / name)
                np.testing.assert_array_equal(tile, expected[top:bottom, left:right])
        assert set(os.listdir(tmp_path / "image_files" / str(level))) == names


@pytest.mark.parametrize("channels", [1, 3])
def test_jpeg_tiles_are_close_to_their_box_average(tmp_path, tile_encoder, channels):
    rows, columns = np.mgrid[0:90, 0:120]
    image = np.dstack([(rows + 2 * columns) % 256, (3 * rows) % 256, (columns * 2) % 256])
    image = image[:, :, :channels].astype(np.uint8)
    tavok_tools.to_deep_zoom(block_file_of(image, tmp_path / "image.bim"), tmp_path / "image.dzi", threads=2)
    with Image.open(tmp_path / "image_files" / "7" / "0_0.jpg") as tile:
        assert tile.format == "JPEG" and tile.mode == ("L" if channels == 1 else "RGB")
        pixels = np.asarray(tile).reshape(image.shape).astype(int)
    assert np.abs(pixels - image).mean() < 4  # 2.3 at the default quality of 90


def test_jpeg_tiles_from_the_command(tmp_path):
    image = noise(100, 80, 3, seed=1)
    block_file_of(image, tmp_path / "image.bim")
    result = subprocess.run(
        [TAVOK, "export", "image.bim", "image.dzi"], cwd=tmp_path, capture_output=True, text=True, check=True
    )
    assert result.stdout.endswith("image.dzi: Deep Zoom, 8 levels from 80x100 to 1x1\n")
    with Image.open(tmp_path / "image_files" / "7" / "0_0.jpg") as tile:
        assert tile.format == "JPEG" and tile.size == (80, 100)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"tile_format": "gif"}, "tile format must be one of jpg, png"),
        ({"tile_size": 4, "overlap": 4}, "overlap 0 or more and below it"),
    ],
)
def test_refusals(tmp_path, arguments, message):
    block_file = block_file_of(noise(8, 8, 3), tmp_path / "image.bim")
    with pytest.raises(ValueError, match=message):
        tavok_tools.to_deep_zoom(block_file, tmp_path / "image.dzi", **arguments)
    assert sorted(os.listdir(tmp_path)) == ["image.bim"]


def test_alpha_needs_png_and_names_need_dzi(tmp_path):
    block_file = block_file_of(noise(8, 8, 4), tmp_path / "image.bim")
    with pytest.raises(ValueError, match="no alpha"):
        tavok_tools.to_deep_zoom(block_file, tmp_path / "image.dzi")
    with pytest.raises(ValueError, match=r"NAME\.dzi"):
        tavok_tools.to_deep_zoom(block_file, tmp_path / "image.tiles", tile_format="png")
    assert sorted(os.listdir(tmp_path)) == ["image.bim"]


# A page that reads the descriptor and shows its tiles with the viewer's own Leaflet: Deep Zoom
# level L is Leaflet's zoom L, its tiles TileSize apart (each image TileSize and its overlaps).
PAGE = """<!DOCTYPE html><html><head><link rel="stylesheet" href="leaflet.css"><script src="leaflet.js"></script>
<style>#map { width: 600px; height: 400px; }</style></head><body><div id="map"></div><script>
fetch("image.dzi").then(answer => answer.text()).then(text => {
  const descriptor = new DOMParser().parseFromString(text, "application/xml").documentElement;
  const size = descriptor.getElementsByTagName("Size")[0];
  const width = +size.getAttribute("Width"), height = +size.getAttribute("Height");
  const tileSize = +descriptor.getAttribute("TileSize"), format = descriptor.getAttribute("Format");
  const top = Math.ceil(Math.log2(Math.max(width, height)));
  const map = L.map("map", {crs: L.CRS.Simple, minZoom: 0, maxZoom: top});
  const bounds = L.latLngBounds(map.unproject([0, height], top), map.unproject([width, 0], top));
  const layer = L.tileLayer("image_files/{z}/{x}_{y}." + format, {tileSize: tileSize, bounds: bounds, noWrap: true});
  layer.on("load", () => { document.body.dataset.loaded = "yes"; });
  layer.addTo(map);
  map.setView(map.unproject([width / 2, height / 2], top), top);
});
</script></body></html>"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


def test_leaflet_shows_the_tiles_in_chromium(tmp_path):
    pytest.importorskip("xstatic.pkg.leaflet")
    from test_view import chrome
    from xstatic.pkg import leaflet

    image = noise(600, 900, 3, seed=2)
    block_file = block_file_of(image, tmp_path / "image.bim")
    tavok_tools.to_deep_zoom(block_file, tmp_path / "image.dzi", tile_format="png")
    for name in ("leaflet.js", "leaflet.css"):
        shutil.copy(os.path.join(leaflet.BASE_DIR, name), tmp_path / name)
    (tmp_path / "page.html").write_text(PAGE)
    handler = functools.partial(QuietHandler, directory=str(tmp_path))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    driver = chrome()
    try:
        driver.get(f"http://127.0.0.1:{server.server_port}/page.html")
        from selenium.webdriver.support.ui import WebDriverWait

        WebDriverWait(driver, 30).until(lambda d: d.execute_script("return document.body.dataset.loaded"))
        shown = driver.execute_script(
            "return Array.from(document.querySelectorAll('img.leaflet-tile-loaded'))"
            ".map(tile => [tile.getAttribute('src'), tile.naturalWidth, tile.naturalHeight])"
        )
    finally:
        driver.quit()
        server.shutdown()
        server.server_close()
    top = int(np.ceil(np.log2(900)))
    assert shown and all(source.startswith(f"image_files/{top}/") for source, _, _ in shown)
    for source, width, height in shown:
        with Image.open(tmp_path / source) as tile:
            assert tile.size == (width, height)
