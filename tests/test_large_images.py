"""encode_large: a block file written piece by piece from a chunked source holds exactly the bytes
of the one-piece build and its trailer, whatever the pieces, the source or where they are built;
its figures are those of encode; bad sources and destinations leave nothing behind."""

import os
import pickle
import signal
import stat
import subprocess
import sys
import textwrap
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pytest
from memory_limits import UNDER_ASAN

import tavok
from tavok_tools import ImageTrailer, encode, encode_large, to_bytes
from tavok_tools import _native as native


def photo_like(rows, columns, channels, seed=0):
    """Shading, noise, flat patches and a blank band: regions that split and regions that stay whole."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns]
    image = np.stack(
        [120 + 90 * np.sin(x / (7 + k) + k) * np.cos(y / (5 + k)) for k in range(channels)], axis=2
    ) + rng.normal(0, 6, (rows, columns, channels))
    image[: rows // 4] = 0
    image[rows // 2 :, : columns // 3] = rng.integers(0, 256, channels)
    return np.clip(image, 0, 255).astype(np.uint8)


def black_and_grey(rows, columns):
    """Black pixels beside (200, 200, 200): every region below the root spreads by 1.36, the root,
    measured per channel, by a third of that."""
    image = np.zeros((rows, columns, 3), np.uint8)
    image[::2, ::2] = 200
    image[1::2, 1::2] = 200
    return image


def reference_bytes(image, pixels_per_block, blocks_per_block, threshold):
    rows, columns, _ = image.shape
    tree = tavok.bim(image, pixels_per_block, blocks_per_block, threshold)
    return to_bytes(tree, ImageTrailer(rows, columns, float(np.float32(threshold))))


def sides_of(rows, columns, pixels_per_block, blocks_per_block):
    """Every side of the tree's regions, the canvas first."""
    side = pixels_per_block
    while side < max(rows, columns):
        side *= blocks_per_block
    sides = [side]
    while sides[-1] > pixels_per_block:
        sides.append(sides[-1] // blocks_per_block)
    return sides


def regions_meeting(rows, columns, canvas, side):
    def along(length):
        start = (canvas - length) // 2
        return (start + length - 1) // side - start // side + 1

    return along(rows) * along(columns)


def read(path):
    with open(path, "rb") as file:
        return file.read()


CASES = {
    "margins on every side, three channels": (photo_like(37, 50, 3), 4, 2, 0.1),
    "one channel, pixel blocks of one pixel": (photo_like(65, 26, 1, seed=1), 1, 2, 0.9),
    "two channels under blocks per block 3": (photo_like(40, 61, 2, seed=2), 2, 3, 0.05),
    "four channels at threshold 0": (photo_like(70, 33, 4, seed=3), 3, 2, 0.0),
    "an image that fills its canvas": (photo_like(64, 64, 3, seed=4), 4, 2, 0.1),
    "a threshold that no root can pass": (photo_like(30, 45, 3, seed=5), 2, 2, 0.6),
    "a root that is one block by its own measure": (black_and_grey(24, 20), 2, 2, 0.5),
    "a uniform image inside its margin": (np.full((13, 7, 3), 200, np.uint8), 2, 2, 0.0),
    "an image smaller than a pixel block": (np.array([[[9]], [[250]]], np.uint8), 4, 2, 0.0),
    "one pixel": (np.array([[[10, 20, 30]]], np.uint8), 2, 2, 0.0),
}


@pytest.mark.parametrize("name", list(CASES))
def test_every_piece_side_writes_the_one_piece_file_and_its_figures(tmp_path, name):
    image, pixels_per_block, blocks_per_block, threshold = CASES[name]
    rows, columns, _ = image.shape
    expected = reference_bytes(image, pixels_per_block, blocks_per_block, threshold)
    whole = encode(image, pixels_per_block, blocks_per_block, threshold)
    sides = sides_of(rows, columns, pixels_per_block, blocks_per_block)
    for side in sides:
        path = tmp_path / f"piece-{side}.bim"
        encoded = encode_large(image, path, pixels_per_block, blocks_per_block, threshold, piece_side=side)
        assert read(path) == expected, side
        assert encoded.stats == whole.stats, side
        assert encoded.error == whole.error, side
        assert encoded.file_bytes == len(expected)
        assert (encoded.piece_side, encoded.pieces) == (side, regions_meeting(rows, columns, sides[0], side))
        assert encoded.trailer == whole.trailer and encoded.shape == image.shape


def test_a_root_that_ends_up_one_block_starts_the_file_again(tmp_path):
    # Every piece splits and is written before the root, measured last, turns out one block.
    image = black_and_grey(64, 64)
    encoded = encode_large(image, tmp_path / "out.bim", 2, 2, 0.5, piece_side=8, threads=2)
    assert read(tmp_path / "out.bim") == reference_bytes(image, 2, 2, 0.5)
    assert encoded.stats["nodes"] == {"internal": 0, "constant": 1, "pixel": 0, "empty": 0}
    fs = pytest.importorskip("fsspec").filesystem("memory")
    encode_large(image, "memory://restart/out.bim", 2, 2, 0.5, piece_side=8)
    assert fs.cat("/restart/out.bim") == reference_bytes(image, 2, 2, 0.5)
    assert fs.ls("/restart", detail=False) == ["/restart/out.bim"]


# --- sources -------------------------------------------------------------------------------------

IMAGE = photo_like(150, 230, 3, seed=7)
SETTINGS = (4, 2, 0.1)


def numpy_source(tmp_path, request):
    return IMAGE


def reversed_view_source(tmp_path, request):
    view = np.ascontiguousarray(IMAGE[::-1, ::-1])[::-1, ::-1]
    assert not view.flags.c_contiguous
    return view


def memmap_source(tmp_path, request):
    array = np.lib.format.open_memmap(tmp_path / "image.npy", mode="w+", dtype=np.uint8, shape=IMAGE.shape)
    array[:] = IMAGE
    array.flush()
    return np.load(tmp_path / "image.npy", mmap_mode="r")


def copy_on_write_memmap_source(tmp_path, request):
    # Its pixels in memory are not those of its file: they must be read from the map.
    np.save(tmp_path / "image.npy", np.zeros_like(IMAGE))
    array = np.load(tmp_path / "image.npy", mmap_mode="c")
    array[:] = IMAGE
    return array


def zarr_source(tmp_path, request):
    zarr = pytest.importorskip("zarr")
    array = zarr.open(
        str(tmp_path / "image.zarr"), mode="w", shape=IMAGE.shape, chunks=(64, 48, 3), dtype="uint8"
    )
    array[:] = IMAGE
    return zarr.open(str(tmp_path / "image.zarr"), mode="r")


def tiff_source(tmp_path, request):
    zarr = pytest.importorskip("zarr")
    tifffile = pytest.importorskip("tifffile")
    tifffile.imwrite(tmp_path / "image.tif", IMAGE, tile=(32, 48))
    try:
        store = tifffile.imread(tmp_path / "image.tif", aszarr=True)
    except ValueError as error:  # tifffile's view may need a newer Zarr than the one installed
        pytest.skip(f"tifffile's Zarr view: {error}")
    request.addfinalizer(store.close)
    return zarr.open(store, mode="r")


def dask_source(tmp_path, request):
    dask_array = pytest.importorskip("dask.array")
    return dask_array.from_array(IMAGE, chunks=(70, 90, 3))


SOURCES = [
    numpy_source,
    reversed_view_source,
    memmap_source,
    copy_on_write_memmap_source,
    zarr_source,
    tiff_source,
    dask_source,
]


@pytest.mark.parametrize("make_source", SOURCES, ids=lambda make: make.__name__)
@pytest.mark.parametrize("piece_side", [16, None])
def test_every_kind_of_source_gives_the_one_piece_file(tmp_path, request, make_source, piece_side):
    source = make_source(tmp_path, request)
    encoded = encode_large(source, tmp_path / "out.bim", *SETTINGS, piece_side=piece_side)
    assert read(tmp_path / "out.bim") == reference_bytes(IMAGE, *SETTINGS)
    assert encoded.error == encode(IMAGE, *SETTINGS).error


@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


@pytest.mark.parametrize(
    "make_source", [numpy_source, memmap_source, zarr_source, dask_source], ids=lambda make: make.__name__
)
def test_pieces_built_on_a_dask_cluster_give_the_same_file(tmp_path, request, dask_client, make_source):
    source = make_source(tmp_path, request)
    encoded = encode_large(source, tmp_path / "out.bim", *SETTINGS, piece_side=32, executor=dask_client)
    assert read(tmp_path / "out.bim") == reference_bytes(IMAGE, *SETTINGS)
    assert encoded.stats == encode(IMAGE, *SETTINGS).stats


def holds(index, pixel):
    """Whether the slices (rows, columns) of a read take in pixel (row, column)."""
    rows, columns = index
    return rows.start <= pixel[0] < rows.stop and columns.start <= pixel[1] < columns.stop


class DyingStore:
    """A store read on demand whose read of the part that holds one pixel kills the worker process
    reading it: every time, or, given a marker file, only the first time (that read leaves its
    process id there)."""

    def __init__(self, image, dies_at, marker=None):
        self.image = image
        self.shape = image.shape
        self.dtype = image.dtype
        self.dies_at = dies_at
        self.marker = marker
        self.test_process = os.getpid()

    def __getitem__(self, index):
        if holds(index, self.dies_at) and self._dies_now():
            os.kill(os.getpid(), signal.SIGKILL)
        return self.image[index]

    def _dies_now(self):
        if os.getpid() == self.test_process:
            raise AssertionError("the store was read in the test's own process, not on a worker")
        if self.marker is None:
            return True
        try:
            with open(self.marker, "x") as marker:
                marker.write(str(os.getpid()))
        except FileExistsError:
            return False
        return True


@pytest.fixture(scope="module")
def dask_process_client():
    """Two workers in processes of their own, which a store may kill; their nannies start them again.
    A task that no worker may run fails after a while instead of waiting for ever."""
    dask = pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    with (
        dask.config.set({"distributed.scheduler.no-workers-timeout": "30s"}),
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def test_a_worker_killed_in_the_middle_costs_only_its_pieces(tmp_path, dask_process_client):
    client = dask_process_client
    client.wait_for_workers(2)
    workers = set(client.run(os.getpid).values())
    marker = tmp_path / "killed"
    (tmp_path / "out").mkdir()
    destination = tmp_path / "out" / "out.bim"
    # Pieces of 32: 48 of them, the one that holds the image's centre the 37th.
    source = DyingStore(IMAGE, dies_at=(75, 115), marker=marker)
    written_at_death = []

    def note_death(done, pieces):
        if marker.exists() and not written_at_death:
            written_at_death.append(done)

    encoded = encode_large(
        source, destination, *SETTINGS, piece_side=32, executor=client, progress=note_death
    )
    # The worker died with part of the file written and pieces still to come.
    assert 0 < written_at_death[0] < encoded.pieces
    killed = int(marker.read_text())
    assert killed in workers and killed not in client.run(os.getpid).values()
    assert encoded.pieces == regions_meeting(*IMAGE.shape[:2], 256, 32) == 48
    assert read(destination) == reference_bytes(IMAGE, *SETTINGS)
    assert encoded.stats == encode(IMAGE, *SETTINGS).stats
    assert os.listdir(tmp_path / "out") == ["out.bim"]


@pytest.mark.parametrize("earlier", [None, b"earlier"], ids=["new", "replacing"])
def test_a_piece_that_kills_every_worker_fails_and_leaves_the_destination(
    tmp_path, dask_process_client, earlier
):
    distributed = pytest.importorskip("distributed")
    client = dask_process_client
    client.wait_for_workers(2)
    destination = tmp_path / "out.bim"
    if earlier is not None:
        destination.write_bytes(earlier)
    source = DyingStore(IMAGE, dies_at=(75, 115))
    with pytest.raises(distributed.KilledWorker):
        encode_large(source, destination, *SETTINGS, piece_side=32, executor=client)
    assert os.listdir(tmp_path) == ([] if earlier is None else ["out.bim"])
    if earlier is not None:
        assert destination.read_bytes() == earlier


@pytest.mark.parametrize("executor_type", [ThreadPoolExecutor, ProcessPoolExecutor])
def test_pieces_built_on_an_executor_give_the_same_file(tmp_path, request, executor_type):
    # In other processes a memory map is read from its file and a Zarr array from its store.
    expected = reference_bytes(IMAGE, *SETTINGS)
    with executor_type(2) as executor:
        for make_source in (memmap_source, zarr_source):
            source = make_source(tmp_path, request)
            encode_large(source, tmp_path / "out.bim", *SETTINGS, piece_side=64, executor=executor)
            assert read(tmp_path / "out.bim") == expected, make_source.__name__


def test_summaries_and_layouts_travel_by_pickle():
    layout = native.PieceLayout(150, 230, 3, *SETTINGS)
    again = pickle.loads(pickle.dumps(layout))
    assert (again.canvas_side, again.sides, again.channels) == (layout.canvas_side, layout.sides, 3)
    joiner = native.LevelJoiner(again, 64)
    pieces = []
    for region, (row, column, rows, columns) in map(joiner.piece, range(joiner.piece_count)):
        summary, records = native.build_piece(
            layout, region, IMAGE[row : row + rows, column : column + columns]
        )
        pieces.append((pickle.loads(pickle.dumps(summary)), records))
    data = b""
    for summary, records in pieces:
        settled, from_start, piece_follows = joiner.add(summary)
        assert not from_start and piece_follows == summary.split
        data += settled + (records if piece_follows else b"")
    data += joiner.finish()[0]
    assert data == reference_bytes(IMAGE, *SETTINGS)


# --- memory ----------------------------------------------------------------------------------------


def test_the_memory_budget_sets_the_piece_side(tmp_path):
    image = photo_like(1000, 1000, 3)
    layout = native.PieceLayout(1000, 1000, 3, *SETTINGS)
    held = 3  # one thread: a piece building, one waiting, one being written
    budget = layout.piece_bytes(256) * held
    assert (
        encode_large(image, tmp_path / "a.bim", *SETTINGS, memory_budget=budget, threads=1).piece_side == 256
    )
    assert (
        encode_large(image, tmp_path / "b.bim", *SETTINGS, memory_budget=budget - 1, threads=1).piece_side
        == 128
    )
    # The pieces' worst case holds the piece's pixels three times over (read, in the tree, encoded).
    assert layout.piece_bytes(256) >= 3 * 256 * 256 * 3
    # Built in another process, a piece is held whole only by its worker: here only records wait.
    with ProcessPoolExecutor(1) as elsewhere:
        for budget, side in ((layout.piece_bytes(256), 256), (layout.piece_bytes(256) - 1, 128)):
            encoded = encode_large(
                image, tmp_path / "d.bim", *SETTINGS, memory_budget=budget, executor=elsewhere
            )
            assert encoded.piece_side == side
    with pytest.raises(ValueError, match="memory_budget of 1000 bytes is too small"):
        encode_large(image, tmp_path / "c.bim", *SETTINGS, memory_budget=1000)
    assert not (tmp_path / "c.bim").exists()


def test_pieces_are_cut_small_enough_for_every_thread(tmp_path):
    image = photo_like(1000, 1000, 3)
    assert encode_large(image, tmp_path / "a.bim", *SETTINGS, threads=1).pieces == 4
    assert encode_large(image, tmp_path / "b.bim", *SETTINGS, threads=2).pieces == 16


PEAK_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import zarr
    import tavok_tools

    def status(field):
        for line in open("/proc/self/status"):
            if line.startswith(field):
                return int(line.split()[1]) << 10

    source = zarr.open(sys.argv[1], mode="r")
    tavok_tools.encode_large(source[:64, :64], sys.argv[2])  # every library loaded
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak starts again from here
    before = status("VmRSS:")
    encoded = tavok_tools.encode_large(source, sys.argv[2], 4, 2, 0.1, memory_budget=int(sys.argv[3]), threads=2)
    print(status("VmHWM:") - before, encoded.pieces)
    """
)


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux's peak reset")
@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's shadow and quarantine are resident memory too")
def test_an_image_larger_than_the_budget_never_enters_memory(tmp_path):
    zarr = pytest.importorskip("zarr")
    side = 8192  # 192 MiB
    store = zarr.open(
        str(tmp_path / "large.zarr"), mode="w", shape=(side, side, 3), chunks=(512, 512, 3), dtype="uint8"
    )
    rng = np.random.default_rng(0)
    for top, left in [(0, 0), (512, 4096), (4096, 1024), (7680, 7680)]:  # the other chunks stay blank
        store[top : top + 512, left : left + 512] = rng.integers(0, 256, (512, 512, 3), dtype=np.uint8)
    budget = 24 << 20
    result = subprocess.run(
        [
            sys.executable,
            "-c",
            PEAK_SCRIPT,
            str(tmp_path / "large.zarr"),
            str(tmp_path / "out.bim"),
            str(budget),
        ],
        capture_output=True,
        text=True,
        check=True,
        timeout=300,
    )
    peak, pieces = map(int, result.stdout.split())
    assert pieces > 1
    # The budget, and room for the interpreter's and the store's own working memory.
    assert peak < budget + (48 << 20), peak
    assert read(tmp_path / "out.bim") == reference_bytes(store[:], 4, 2, 0.1)


# --- refusals ------------------------------------------------------------------------------------


class Store:
    """A source read on demand whose reads can go wrong."""

    def __init__(self, image, dtype=np.uint8, broken=None, reads_as=None):
        self.image = image
        self.shape = image.shape
        self.dtype = dtype
        self.broken = broken
        self.reads_as = reads_as

    def __getitem__(self, index):
        if self.broken is not None and holds(index, self.broken):
            raise OSError("chunk (2, 3) of the store is lost")
        part = self.image[index]
        return part if self.reads_as is None else self.reads_as(part)


def test_a_zarr_array_without_pixels_is_refused_naming_its_store(tmp_path):
    zarr = pytest.importorskip("zarr")
    array = zarr.open(str(tmp_path / "empty.zarr"), mode="w", shape=(0, 10, 3), dtype=np.uint8)
    # Zarr 3 names an array's store; Zarr 2 does not.
    name = f"source {array.store_path}" if hasattr(array, "store_path") else "source"
    with pytest.raises(ValueError) as refused:
        encode_large(array, tmp_path / "out.bim", *SETTINGS)
    assert str(refused.value).startswith(f"{name} has shape (0, 10, 3), which holds no pixels")
    assert not (tmp_path / "out.bim").exists()


@pytest.mark.parametrize(
    ("source", "error", "message"),
    [
        ([[[1, 2, 3]]], TypeError, "source must have a shape"),
        (np.zeros((4, 4), np.uint8), ValueError, r"three dimensions .* got shape \(4, 4\)"),
        (np.zeros((2, 4, 4, 3), np.uint8), ValueError, "three dimensions"),
        (np.zeros((4, 4, 3), np.float32), TypeError, "dtype uint8, got float32"),
        (np.zeros((0, 4, 3), np.uint8), ValueError, r"source has shape \(0, 4, 3\), which holds no pixels"),
        (np.zeros((4, 4, 0), np.uint8), ValueError, r"source has shape \(4, 4, 0\), which holds no pixels"),
        (
            Store(IMAGE, reads_as=lambda part: part.astype(np.int16)),
            TypeError,
            r"rows 0:\d+, columns 0:\d+ read as int16",
        ),
        (
            Store(IMAGE, reads_as=lambda part: part[:, :, :2]),
            ValueError,
            r"read as an array of shape \(\d+, \d+, 2\)",
        ),
        (Store(IMAGE, broken=(100, 150)), OSError, r"chunk \(2, 3\) of the store is lost"),
    ],
)
def test_bad_sources_give_one_clear_error_and_leave_the_destination_as_it_was(
    tmp_path, source, error, message
):
    destination = tmp_path / "out.bim"
    destination.write_bytes(b"earlier")
    with pytest.raises(error, match=message):
        encode_large(source, destination, *SETTINGS, piece_side=32)
    assert destination.read_bytes() == b"earlier"
    assert os.listdir(tmp_path) == ["out.bim"]


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"pixels_per_block": 0}, ValueError, "Pixels per block or blocks per block is zero"),
        ({"color_threshold": -0.5}, ValueError, "Color thershold < 0"),
        ({"color_threshold": float("nan")}, ValueError, "Color threshold is NaN"),
        ({"piece_side": 48}, ValueError, "no level of the tree of side 256 has regions of side 48"),
        ({"threads": -1}, ValueError, "threads must be 0 or more"),
        ({"memory_budget": 0}, ValueError, "memory_budget must be a positive number"),
        ({"executor": "cluster"}, TypeError, "executor must be a concurrent.futures.Executor"),
    ],
)
def test_parameters_that_make_no_file_are_refused_before_anything_is_written(
    tmp_path, arguments, error, message
):
    with pytest.raises(error, match=message):
        encode_large(IMAGE, tmp_path / "out.bim", **arguments)
    assert os.listdir(tmp_path) == []


def test_a_destination_that_cannot_be_written_leaves_nothing(tmp_path):
    with pytest.raises(RuntimeError, match="Error opening file for writing"):
        encode_large(IMAGE, tmp_path / "missing" / "out.bim", *SETTINGS)
    assert os.listdir(tmp_path) == []
    (tmp_path / "folder").mkdir()
    with pytest.raises(ValueError, match="is not a regular file"):
        encode_large(IMAGE, tmp_path / "folder", *SETTINGS)
    assert os.listdir(tmp_path / "folder") == []


def test_a_replaced_file_keeps_its_mode(tmp_path):
    destination = tmp_path / "out.bim"
    destination.write_bytes(b"earlier")
    os.chmod(destination, 0o640)
    encode_large(IMAGE, destination, *SETTINGS, piece_side=32)
    assert stat.S_IMODE(os.stat(destination).st_mode) == 0o640
    assert read(destination) == reference_bytes(IMAGE, *SETTINGS)
    assert os.listdir(tmp_path) == ["out.bim"]


def test_urls_are_written_whole_or_not_at_all():
    fs = pytest.importorskip("fsspec").filesystem("memory")
    encoded = encode_large(IMAGE, "memory://large/out.bim", *SETTINGS, piece_side=32)
    assert fs.cat("/large/out.bim") == reference_bytes(IMAGE, *SETTINGS)
    assert encoded.destination == "memory://large/out.bim"
    with pytest.raises(OSError, match="is lost"):
        encode_large(Store(IMAGE, broken=(140, 10)), "memory://large/other.bim", *SETTINGS, piece_side=32)
    assert fs.ls("/large", detail=False) == ["/large/out.bim"]
