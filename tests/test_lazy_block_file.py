"""Block files opened without loading them: every window equals render_window of the loaded tree,
every overview the NumPy mean of its canvas squares, every file is accepted or refused as
tavok.load does it, from local files and through fsspec, with and without a saved index."""

import os
import pickle
import struct
import threading

import numpy as np
import pytest
from block_files import CORPUS, WORKED_EXAMPLE, header, refused_files

import tavok
import tavok_tools
from tavok_tools import _native

fsspec = pytest.importorskip("fsspec")


def photo_like(rows, columns, channels, seed):
    """Smooth shading, a noisy patch and a flat disc: pixel and constant blocks of many sizes."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns]
    planes = [110 + 80 * np.sin(x / (5.0 + k) + k) * np.cos(y / 7.0) for k in range(channels)]
    image = np.stack(planes, axis=2)
    image[rows // 3 : rows // 2, columns // 4 :] += rng.normal(
        0, 25, (rows // 2 - rows // 3, columns - columns // 4, channels)
    )
    image[(y - rows * 0.7) ** 2 + (x - columns * 0.3) ** 2 < (rows / 5) ** 2] = rng.integers(0, 256, channels)
    return np.clip(image, 0, 255).astype(np.uint8)


def random_image(rows, columns, channels, seed):
    return np.random.default_rng(seed).integers(0, 256, (rows, columns, channels), dtype=np.uint8)


# (name, image, pixels per block, blocks per block, threshold): both block parameters, 1 to 4
# channels, odd margins, threshold 0 and above.
TREES = [
    ("photo-rgb-p4-b2", photo_like(45, 61, 3, 0), 4, 2, 0.1),
    ("photo-grey-p2-b3", photo_like(50, 37, 1, 1), 2, 3, 0.05),
    ("photo-grey-alpha-p3-b2", photo_like(29, 70, 2, 2), 3, 2, 0.0),
    ("photo-rgba-p1-b3", photo_like(20, 26, 4, 3), 1, 3, 0.2),
    ("random-rgb-p2-b2", random_image(33, 30, 3, 4), 2, 2, 0.0),
    ("random-grey-p4-b3", random_image(40, 50, 1, 5), 4, 3, 0.3),
    ("flat-rgb-p8-b2", np.full((17, 9, 3), 200, np.uint8), 8, 2, 0.0),
]
# Index budgets: the default (down to the leaves for these small files), the root alone, a few levels.
BUDGETS = [None, 0, 900]


@pytest.fixture(scope="module")
def saved_trees(tmp_path_factory):
    folder = tmp_path_factory.mktemp("trees")
    trees = {}
    for name, image, pixels_per_block, blocks_per_block, threshold in TREES:
        tree = tavok.bim(image, pixels_per_block, blocks_per_block, threshold)
        path = folder / f"{name}.bim"
        tree.save(str(path))
        trees[name] = (tree, path)
    return trees


def opened_through(kind, path, budget):
    """The file opened from a local path, a file:// URL or memory://."""
    if kind == "path":
        return tavok_tools.open_block_file(str(path), max_index_bytes=budget)
    if kind == "file-url":
        return tavok_tools.open_block_file(path.as_uri(), max_index_bytes=budget)
    url = f"memory://lazy-tests/{path.name}"
    with fsspec.open(url, "wb") as file:
        file.write(path.read_bytes())
    return tavok_tools.open_block_file(url, max_index_bytes=budget)


def window_table(side, seed):
    """Windows of a canvas: whole, single pixels at the corners, strips along the edges, empty
    ones, and random ones."""
    table = [
        (0, 0, side, side),
        (0, 0, 1, 1),
        (side - 1, side - 1, 1, 1),
        (0, side - 1, side, 1),
        (side - 1, 0, 1, side),
        (side // 3, side // 5, side // 2, side // 3),
        (side, side, 0, 0),
        (side // 2, 0, 0, side),
        (0, side // 2, side, 0),
    ]
    rng = np.random.default_rng(seed)
    for _ in range(12):
        top, left = rng.integers(0, side, 2)
        rows, columns = rng.integers(1, side - top + 1), rng.integers(1, side - left + 1)
        table.append((int(top), int(left), int(rows), int(columns)))
    return table


def box_means(canvas, step):
    """The mean of each step x step square of the canvas (the last ones cut at its edges),
    rounded half up, summed with NumPy in integers."""
    side = canvas.shape[0]
    edges = np.arange(0, side, step)
    sums = np.add.reduceat(np.add.reduceat(canvas.astype(np.uint64), edges, axis=0), edges, axis=1)
    extents = (np.minimum(edges + step, side) - edges).astype(np.uint64)
    counts = (extents[:, None] * extents[None, :])[:, :, None]
    return ((2 * sums + counts) // (2 * counts)).astype(np.uint8)


@pytest.mark.parametrize("kind", ["path", "file-url", "memory"])
@pytest.mark.parametrize("budget", BUDGETS)
@pytest.mark.parametrize("name", [tree[0] for tree in TREES])
def test_windows_equal_render_window(saved_trees, name, budget, kind):
    tree, path = saved_trees[name]
    block_file = opened_through(kind, path, budget)
    side = tree.resolution()
    assert block_file.shape == (side, side, tree.to_numpy().shape[2])
    for seed, window in enumerate(window_table(side, len(name))):
        expected = tavok_tools.render_window(tree, *window)
        got = block_file.window(*window)
        assert got.shape == expected.shape and np.array_equal(got, expected), (window, seed)
    assert np.array_equal(block_file.window(), tree.to_numpy())


@pytest.mark.parametrize("budget", BUDGETS)
@pytest.mark.parametrize("name", [tree[0] for tree in TREES])
def test_overviews_equal_the_numpy_mean_of_their_squares(saved_trees, name, budget):
    tree, path = saved_trees[name]
    block_file = tavok_tools.open_block_file(str(path), max_index_bytes=budget)
    canvas = tree.to_numpy()
    side = canvas.shape[0]
    ppb, bpb = tree.pixels_per_block(), tree.blocks_per_block()
    steps = {1, 2, 3, 5, 7, ppb, bpb, bpb * bpb, ppb * bpb, side - 1, side, side + 1, 3 * side}
    for step in sorted(step for step in steps if step >= 1):
        expected = box_means(canvas, step)
        assert block_file.overview_side(step) == expected.shape[0]
        assert np.array_equal(block_file.overview(step), expected), step
        for window in window_table(expected.shape[0], step):
            got = block_file.overview(step, *window)
            top, left, rows, columns = window
            assert np.array_equal(got, expected[top : top + rows, left : left + columns]), (step, window)


def test_overview_of_one_channel_rounds_half_up():
    # Means of exactly .5 round up, below .5 down: (1 + 2) / 2 -> 2, (0 + 0 + 0 + 1) / 4 -> 0.
    image = np.array([[1, 2, 0, 0], [1, 2, 0, 1]], np.uint8)[:, :, None]
    tree = tavok.bim(np.pad(image, ((0, 2), (0, 0), (0, 0))), 1, 2, 0.0)
    data = tavok_tools.to_bytes(tree)
    url = "memory://lazy-tests/halves.bim"
    with fsspec.open(url, "wb") as file:
        file.write(data)
    block_file = tavok_tools.open_block_file(url)
    assert block_file.overview(2)[:, :, 0].tolist() == [[2, 0], [0, 0]]
    assert block_file.overview(2, 0, 0, 1, 2)[:, :, 0].tolist() == [[2, 0]]


@pytest.mark.parametrize(
    "window",
    [(-1, 0, 1, 1), (0, -1, 1, 1), (65, 0, None, None), (0, 0, 65, 1), (10, 10, 1, 55), (0, 0, -1, 1)],
)
def test_windows_off_the_canvas_fail_as_render_window_fails(saved_trees, window):
    tree, path = saved_trees["photo-rgb-p4-b2"]
    block_file = tavok_tools.open_block_file(str(path))
    with pytest.raises(ValueError) as expected:
        tavok_tools.render_window(tree, *window)
    with pytest.raises(ValueError) as got:
        block_file.window(*window)
    assert str(got.value) == str(expected.value)


def test_windows_fill_the_array_given_as_out(saved_trees):
    tree, path = saved_trees["photo-grey-alpha-p3-b2"]
    block_file = tavok_tools.open_block_file(str(path))
    out = np.full((10, 12, 2), 77, np.uint8)
    assert block_file.window(5, 6, 10, 12, out=out) is out
    assert np.array_equal(out, tavok_tools.render_window(tree, 5, 6, 10, 12))
    small = np.full((3, 4, 2), 77, np.uint8)
    assert block_file.overview(3, 1, 2, 3, 4, out=small) is small
    assert np.array_equal(small, box_means(tree.to_numpy(), 3)[1:4, 2:6])
    with pytest.raises(ValueError, match="out has shape"):
        block_file.window(0, 0, 2, 2, out=np.zeros((2, 3, 2), np.uint8))


@pytest.mark.parametrize(
    "step, window, message",
    [
        (0, (), "step must be 1 or more, got 0"),
        (4, (0, 0, 17, 1), "the window's rows 0 to 17"),
        (4, (17, 0, 1, 1), "top 17 lies outside"),
        (100, (0, 0, 2, 1), "the window's rows 0 to 2"),
    ],
)
def test_overviews_refuse_steps_and_windows_that_do_not_fit(saved_trees, step, window, message):
    _, path = saved_trees["photo-rgb-p4-b2"]  # canvas 64: overview of side 16 at step 4
    block_file = tavok_tools.open_block_file(str(path))
    with pytest.raises(ValueError, match=message):
        block_file.overview(step, *window)


def test_statistics_come_from_the_index(saved_trees):
    for tree, path in saved_trees.values():
        for budget in BUDGETS:
            assert tavok_tools.open_block_file(str(path), max_index_bytes=budget).tree_stats() == (
                tavok_tools.tree_stats(tree)
            )


def corpus_outcome(open_file):
    try:
        return "accepted", open_file()
    except RuntimeError as error:
        return "refused", str(error)


@pytest.mark.parametrize("path", sorted(CORPUS.iterdir()), ids=lambda path: path.name)
def test_every_corpus_file_is_accepted_or_refused_as_load_does(path):
    """The named files and what fuzzing found: the same verdict and message as tavok.load, with
    the index down to the leaves and with the root alone; accepted files read as the tree."""
    verdict, loaded = corpus_outcome(lambda: tavok.load(str(path)))
    for budget in (None, 0):
        outcome, opened = corpus_outcome(
            lambda: tavok_tools.open_block_file(str(path), max_index_bytes=budget)
        )
        assert outcome == verdict
        if verdict == "refused":
            assert opened == loaded
            continue
        assert opened.tree_stats() == tavok_tools.tree_stats(loaded)
        side, channels = loaded.resolution(), opened.channels
        if side * side * channels <= 1 << 22:
            assert np.array_equal(opened.window(), loaded.to_numpy())
        for window in [
            (0, 0, min(side, 5), min(side, 3)),
            (side // 2, side // 3, min(side - side // 2, 7), min(side, 1)),
        ]:
            if window[2] * window[3] * channels <= 1 << 22:
                assert np.array_equal(opened.window(*window), tavok_tools.render_window(loaded, *window))


@pytest.mark.parametrize("name, data, fault", refused_files(), ids=[name for name, _, _ in refused_files()])
def test_refused_files_through_fsspec_say_what_load_says(name, data, fault):
    url = f"memory://lazy-tests/refused/{name}"
    with fsspec.open(url, "wb") as file:
        file.write(data)
    with pytest.raises(RuntimeError) as refused:
        tavok_tools.open_block_file(url)
    assert str(refused.value) == f"Invalid block file {url}: {fault}"


def test_missing_files_and_names_fail_as_load_fails(tmp_path):
    missing = str(tmp_path / "missing.bim")
    with pytest.raises(RuntimeError, match=r"^Error opening file for reading: .*missing\.bim$"):
        tavok_tools.open_block_file(missing)
    with pytest.raises(ValueError, match="null byte"):
        tavok_tools.open_block_file("bad\0name.bim")
    with pytest.raises(FileNotFoundError):
        tavok_tools.open_block_file("memory://lazy-tests/missing.bim")


def test_a_file_of_empty_blocks_claiming_four_billion_channels_opens_without_allocating_them():
    # load accepts it: an empty top block has no bytes, however many channels it claims.
    data = header(1 << 20, 0xFFFFFFFF, 4, 2) + b"E"
    url = "memory://lazy-tests/many-channels.bim"
    with fsspec.open(url, "wb") as file:
        file.write(data)
    block_file = tavok_tools.open_block_file(url)
    assert block_file.channels == 0xFFFFFFFF and block_file.index_bytes < 1 << 16
    assert block_file.window(0, 0, 0, 5).shape == (0, 5, 0xFFFFFFFF)
    assert block_file.tree_stats()["nodes"]["empty"] == 1


# The worked example's trailers: sound, damaged, absent.
def trailer(rows, columns, threshold=0.25, mode=0):
    import zlib

    fields = struct.pack("<IIfB", rows, columns, threshold, mode)
    return fields + struct.pack("<I", zlib.crc32(fields)) + b"TAVOKIMG"


@pytest.mark.parametrize(
    "tail",
    [b"", trailer(3, 4), trailer(4, 4, 0.0, 1), trailer(2, 1), trailer(3, 4)[:-1], trailer(3, 4) + b"\0"],
    ids=["none", "sound", "exact", "misfit", "cut", "long"],
)
def test_image_trailers_are_read_and_refused_as_load_does(tmp_path, tail):
    path = tmp_path / "trailer.bim"
    path.write_bytes(WORKED_EXAMPLE + tail)
    verdict, loaded = corpus_outcome(lambda: tavok_tools.load_block_file(str(path)))
    outcome, opened = corpus_outcome(lambda: tavok_tools.open_block_file(str(path)))
    assert outcome == verdict and (verdict == "accepted" or opened == loaded)
    if verdict == "accepted":
        assert opened.trailer == loaded.trailer
        assert opened.tree_stats()["file_bytes"] == len(WORKED_EXAMPLE)
        if loaded.trailer is not None:
            window = tavok_tools.image_window(loaded.tree, loaded.trailer.rows, loaded.trailer.columns)
            assert opened.image_window == window
            assert np.array_equal(
                opened.window(*opened.image_window),
                tavok_tools.decode(loaded.tree, rows=loaded.trailer.rows, columns=loaded.trailer.columns),
            )
        else:
            assert opened.image_window is None


def test_a_payload_that_ends_with_the_trailers_mark_is_read_as_load_reads_it(tmp_path):
    # Seven channels make a pixel block of 28 bytes and a file of 45 that ends with the mark:
    # no records end 25 bytes before the end, so the whole file is records, as load reads it.
    data = header(2, 7, 2, 2) + b"B" + bytes(range(20)) + b"TAVOKIMG"
    path = tmp_path / "marked.bim"
    path.write_bytes(data)
    loaded = tavok_tools.load_block_file(str(path))
    opened = tavok_tools.open_block_file(str(path))
    assert loaded.trailer is None and opened.trailer is None
    assert np.array_equal(opened.window(), loaded.tree.to_numpy())


def test_a_saved_index_beside_a_url_is_taken_while_the_file_stays_the_same(saved_trees):
    tree, path = saved_trees["photo-grey-p2-b3"]
    first = opened_through("memory", path, None)
    first.save_index()
    assert fsspec.filesystem("memory").exists(f"/lazy-tests/{path.name}.idx")
    again = tavok_tools.open_block_file(first.source)
    assert again.index_was_saved and np.array_equal(again.window(), tree.to_numpy())
    rewritten = opened_through("memory", path, None)  # written anew: another creation time
    assert not rewritten.index_was_saved


def test_a_saved_index_is_taken_while_the_file_stays_the_same(saved_trees, tmp_path):
    tree, original = saved_trees["photo-rgb-p4-b2"]
    path = tmp_path / "saved.bim"
    path.write_bytes(original.read_bytes())
    first = tavok_tools.open_block_file(str(path), save_index=True)
    assert not first.index_was_saved and os.path.isfile(f"{path}.idx")
    again = tavok_tools.open_block_file(str(path))
    assert again.index_was_saved
    assert again.tree_stats() == first.tree_stats() and again.index_side == first.index_side
    assert np.array_equal(again.window(), tree.to_numpy())
    assert np.array_equal(again.overview(4), box_means(tree.to_numpy(), 4))


def replace_keeping_size_and_time(path, data):
    status = os.stat(path)
    assert len(data) == status.st_size
    path.write_bytes(data)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def test_an_index_of_a_file_rewritten_at_the_same_size_and_time_is_built_again(tmp_path):
    # Two trees whose files have the same size: constant top blocks of different colours.
    path = tmp_path / "rewritten.bim"
    first = tavok.bim(np.full((8, 8, 3), 10, np.uint8), 0 + 8, 2, 0.0)
    second = tavok.bim(np.full((8, 8, 3), 200, np.uint8), 8, 2, 0.0)
    first.save(str(path))
    tavok_tools.open_block_file(str(path), save_index=True)
    replace_keeping_size_and_time(path, tavok_tools.to_bytes(second))
    reopened = tavok_tools.open_block_file(str(path))
    assert not reopened.index_was_saved
    assert np.array_equal(reopened.window(), second.to_numpy())
    assert np.array_equal(reopened.overview(3), box_means(second.to_numpy(), 3))


def test_a_saved_index_whose_file_changed_in_content_alone_is_not_taken(saved_trees, tmp_path):
    """The stamp is the caller's (size and times); the content check is the index's own."""
    _, path = saved_trees["random-rgb-p2-b2"]
    data = bytearray(path.read_bytes())
    opened = _native.IndexedBlockFile.open_path(str(path))
    saved = opened.saved_index(b"same stamp")
    data[-1] ^= 0xFF  # the last pixel of the last pixel block
    changed = tmp_path / "changed.bim"
    changed.write_bytes(bytes(data))
    reopened = _native.IndexedBlockFile.open_path(str(changed), None, saved, b"same stamp")
    assert not reopened.index_was_saved
    assert _native.IndexedBlockFile.open_path(str(path), None, saved, b"same stamp").index_was_saved
    assert not _native.IndexedBlockFile.open_path(str(path), None, saved, b"other stamp").index_was_saved


def flipped(data, position):
    damaged = bytearray(data)
    damaged[position] ^= 0x10
    return bytes(damaged)


def test_a_damaged_saved_index_is_never_taken(saved_trees):
    tree, path = saved_trees["photo-grey-p2-b3"]
    saved = _native.IndexedBlockFile.open_path(str(path)).saved_index(b"stamp")
    damaged = [flipped(saved, position) for position in range(0, len(saved), max(1, len(saved) // 300))]
    damaged += [saved[:-1], saved[: len(saved) // 2], b"", b"TAVOKIDX" + bytes(100), saved + b"\0"]
    for data in damaged:
        reopened = _native.IndexedBlockFile.open_path(str(path), None, data, b"stamp")
        assert not reopened.index_was_saved
        assert np.array_equal(reopened.window(), tree.to_numpy())


def test_a_stale_index_file_beside_the_file_is_built_again_and_results_stay(saved_trees, tmp_path):
    tree, original = saved_trees["photo-rgba-p1-b3"]
    path = tmp_path / "stale.bim"
    path.write_bytes(original.read_bytes())
    tavok_tools.open_block_file(str(path), save_index=True)
    index = tmp_path / "stale.bim.idx"
    index.write_bytes(flipped(index.read_bytes(), 40))
    reopened = tavok_tools.open_block_file(str(path), save_index=True)
    assert not reopened.index_was_saved
    assert np.array_equal(reopened.window(), tree.to_numpy())
    assert tavok_tools.open_block_file(str(path)).index_was_saved  # saved again, sound


@pytest.mark.parametrize("kind", ["path", "memory"])
def test_windows_read_on_many_threads_equal_those_read_on_one(saved_trees, kind):
    tree, path = saved_trees["photo-rgb-p4-b2"]
    block_file = opened_through(kind, path, 900)
    windows = window_table(tree.resolution(), 7) * 4
    expected = [tavok_tools.render_window(tree, *window) for window in windows]
    results = [None] * len(windows)

    def read(first):
        for index in range(first, len(windows), 8):
            results[index] = block_file.window(*windows[index]) if index % 2 else block_file.overview(3)

    threads = [threading.Thread(target=read, args=(first,)) for first in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    means = box_means(tree.to_numpy(), 3)
    for index, result in enumerate(results):
        assert np.array_equal(result, expected[index] if index % 2 else means)


def test_reads_through_fsspec_ask_for_each_run_of_subtrees_once(saved_trees, monkeypatch):
    tree, path = saved_trees["photo-rgb-p4-b2"]
    asked = []
    original = tavok_tools.large.block_file_sources.Ranges.read_ranges

    def recording(self, starts, ends):
        asked.append(list(zip(starts, ends)))
        return original(self, starts, ends)

    monkeypatch.setattr(tavok_tools.large.block_file_sources.Ranges, "read_ranges", recording)
    block_file = opened_through("memory", path, 2000)
    asked.clear()
    assert np.array_equal(block_file.window(), tree.to_numpy())
    assert len(asked) == 1
    ranges = asked[0]
    # Adjacent subtrees come in one range: no range starts where the one before it ends.
    assert all(end < start for (_, end), (start, _) in zip(ranges, ranges[1:]))
    assert len(ranges) < block_file.tree_stats()["nodes"]["internal"]


def test_a_file_cut_short_after_opening_fails_on_reading(tmp_path):
    tree = tavok.bim(random_image(30, 30, 3, 9), 2, 2, 0.0)
    path = tmp_path / "cut.bim"
    tree.save(str(path))
    block_file = tavok_tools.open_block_file(str(path), max_index_bytes=0)
    with open(path, "r+b") as file:
        file.truncate(100)
    with pytest.raises(RuntimeError, match="shorter than when it was opened"):
        block_file.window()


def test_a_file_overwritten_after_opening_fails_or_reads_its_new_bytes(tmp_path):
    tree = tavok.bim(random_image(30, 30, 3, 9), 2, 2, 0.0)
    path = tmp_path / "overwritten.bim"
    tree.save(str(path))
    block_file = tavok_tools.open_block_file(str(path), max_index_bytes=0)
    with open(path, "r+b") as file:
        file.seek(16)
        file.write(b"X" * 64)
    with pytest.raises(RuntimeError, match=r"Invalid block file .*: unknown block tag 0x58 at offset 16"):
        block_file.window(0, 0, 2, 2)


def test_a_closed_file_refuses_to_read(saved_trees):
    _, path = saved_trees["flat-rgb-p8-b2"]
    with tavok_tools.open_block_file(str(path)) as block_file:
        block_file.window(0, 0, 1, 1)
    with pytest.raises(ValueError, match="is closed"):
        block_file.window(0, 0, 1, 1)


def test_a_fifo_is_read_whole_as_load_reads_it(tmp_path):
    if not hasattr(os, "mkfifo"):
        pytest.skip("no FIFOs here")
    fifo = tmp_path / "pipe.bim"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(WORKED_EXAMPLE))
    writer.start()
    block_file = tavok_tools.open_block_file(str(fifo), save_index=True)
    writer.join()
    assert block_file.window()[:, :, 0].tolist() == [
        [10, 20, 255, 255],
        [30, 40, 255, 255],
        [0, 64, 1, 2],
        [128, 192, 3, 4],
    ]
    assert not os.path.exists(f"{fifo}.idx")


def test_a_file_pickles_as_its_name_and_opens_once_per_process(saved_trees):
    tree, path = saved_trees["photo-rgb-p4-b2"]
    block_file = tavok_tools.open_block_file(str(path))
    data = pickle.dumps(block_file)
    assert len(data) < 500 < os.path.getsize(path)
    first, second = pickle.loads(data), pickle.loads(data)
    assert first._native is second._native  # one index, one open file
    first.close()
    assert np.array_equal(second.window(3, 4, 20, 30), tavok_tools.render_window(tree, 3, 4, 20, 30))


@pytest.mark.parametrize("kind", ["path", "memory"])
def test_a_file_of_many_read_buffers_reads_as_its_tree(tmp_path, kind):
    """Above 4 MiB the index pass reads ahead on a thread of its own, and records straddle
    the buffers."""
    image = random_image(1400, 1350, 3, 11)
    image[200:300, 100:300] = (1, 2, 3)
    tree = tavok.bim(image, 4, 2, 0.0)
    path = tmp_path / "large.bim"
    tree.save(str(path))
    assert path.stat().st_size > 5 << 20
    canvas = tree.to_numpy()
    for budget in (None, 0):
        block_file = opened_through(kind, path, budget)
        assert block_file.tree_stats() == tavok_tools.tree_stats(tree)
        assert (
            block_file.index_bytes
            <= (budget if budget is not None else path.stat().st_size // 100 + (64 << 10)) + 4096
        )
        for window in [(0, 0, 2048, 2048), (1000, 333, 517, 901), (2047, 0, 1, 2048)]:
            assert np.array_equal(block_file.window(*window), tavok_tools.render_window(tree, *window))
        for step in (3, 64):
            assert np.array_equal(block_file.overview(step), box_means(canvas, step))


def test_an_index_saved_under_another_budget_is_built_again(saved_trees, tmp_path):
    tree, original = saved_trees["random-rgb-p2-b2"]
    path = tmp_path / "budget.bim"
    path.write_bytes(original.read_bytes())
    small = tavok_tools.open_block_file(str(path), max_index_bytes=0, save_index=True)
    assert small.index_side == tree.resolution()
    larger = tavok_tools.open_block_file(str(path))
    assert not larger.index_was_saved and larger.index_side < small.index_side
    assert tavok_tools.open_block_file(str(path), max_index_bytes=0).index_was_saved
