"""The companion module tavok_tools._native against plain NumPy and the block file itself."""
import math
import pathlib
import threading

import numpy as np
import pytest
from block_file_reader import read_block_file
from block_files import WORKED_EXAMPLE, header

import tavok
from tavok_tools import _native as native

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus" / "block_file"


def random_image(rng):
    """Noise, flat patches and a gradient, so that trees get every kind of leaf."""
    rows, columns = rng.integers(1, 48, size=2)
    channels = int(rng.integers(1, 5))
    image = rng.integers(0, 256, (rows, columns, channels), dtype=np.uint8)
    flat_rows, flat_columns = rng.integers(0, rows + 1), rng.integers(0, columns + 1)
    image[:flat_rows, :flat_columns] = rng.integers(0, 256, channels, dtype=np.uint8)
    gradient = (np.arange(columns) * 255 // max(columns - 1, 1)).astype(np.uint8)
    image[flat_rows:, :, 0] = gradient
    return image


def random_tree(seed):
    rng = np.random.default_rng(seed)
    image = random_image(rng)
    pixels_per_block = int(rng.choice([1, 2, 3, 4, 8]))
    blocks_per_block = int(rng.choice([2, 3, 4]))
    threshold = float(rng.choice([0.0, 0.02, 0.1, 0.3, 2.0]))
    return tavok.bim(image, pixels_per_block, blocks_per_block, threshold), image


def loaded(data, tmp_path):
    path = tmp_path / "tree.bim"
    path.write_bytes(data)
    return tavok.load(str(path))


# Trees no constructor makes but a file can hold: empty blocks, a constant root, no channels.
HAND_WRITTEN = [
    pytest.param(WORKED_EXAMPLE, id="worked example"),
    pytest.param(header(4, 2, 2, 2) + b"I" + b"C\x05\x06" + b"E" + b"E" + b"B" + bytes(range(8)), id="empty blocks"),
    pytest.param(header(8, 3, 0, 2) + b"C\x01\x02\x03", id="constant root"),
    pytest.param(header(6, 1, 2, 3) + b"I" + b"C\x09" * 4 + b"E" + b"B\x01\x02\x03\x04" + b"C\x07" * 3, id="bpb 3"),
    pytest.param(header(4, 0, 2, 2) + b"IBBBB", id="no channels"),
]

SEEDS = range(24)


def random_window(rng, side):
    top, left = (int(v) for v in rng.integers(0, side + 1, size=2))
    rows = int(rng.integers(0, side - top + 1))
    columns = int(rng.integers(0, side - left + 1))
    return top, left, rows, columns


def saved_bytes(tree, tmp_path):
    path = tmp_path / "saved.bim"
    tree.save(str(path))
    return path.read_bytes()


# --- render_window -----------------------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
def test_windows_equal_slices_of_the_whole_canvas(seed):
    tree, _ = random_tree(seed)
    canvas = tree.to_numpy()
    rng = np.random.default_rng(1000 + seed)
    for _ in range(20):
        top, left, rows, columns = random_window(rng, tree.resolution())
        window = native.render_window(tree, top, left, rows, columns)
        assert window.dtype == np.uint8 and window.flags.c_contiguous
        np.testing.assert_array_equal(window, canvas[top:top + rows, left:left + columns])


@pytest.mark.parametrize("data", HAND_WRITTEN)
def test_windows_of_hand_written_trees(tmp_path, data):
    tree = loaded(data, tmp_path)
    canvas = tree.to_numpy()
    side = tree.resolution()
    for top in range(side + 1):
        for left in range(side + 1):
            for rows, columns in [(side - top, side - left), (min(1, side - top), min(1, side - left)),
                                  (min(2, side - top), side - left)]:
                np.testing.assert_array_equal(native.render_window(tree, top, left, rows, columns),
                                              canvas[top:top + rows, left:left + columns])


def test_window_defaults_reach_the_canvas_edge():
    tree, _ = random_tree(3)
    canvas = tree.to_numpy()
    np.testing.assert_array_equal(native.render_window(tree), canvas)
    np.testing.assert_array_equal(native.render_window(tree, top=2), canvas[2:])
    np.testing.assert_array_equal(native.render_window(tree, left=3, rows=2), canvas[:2, 3:])
    np.testing.assert_array_equal(native.render_window(tree, columns=1), canvas[:, :1])


@pytest.mark.parametrize("seed", SEEDS[:8])
def test_rendering_into_the_callers_array(seed):
    tree, _ = random_tree(seed)
    canvas = tree.to_numpy()
    rng = np.random.default_rng(seed)
    top, left, rows, columns = random_window(rng, tree.resolution())
    out = np.full((rows, columns, canvas.shape[2]), 77, dtype=np.uint8)
    assert native.render_window(tree, top, left, rows, columns, out=out) is out
    np.testing.assert_array_equal(out, canvas[top:top + rows, left:left + columns])


def test_rendering_into_a_window_of_a_larger_array():
    tree, _ = random_tree(5)
    canvas = tree.to_numpy()
    big = np.zeros((3,) + canvas.shape, dtype=np.uint8)
    native.render_window(tree, out=big[1])
    np.testing.assert_array_equal(big[1], canvas)
    assert not big[0].any() and not big[2].any()


def test_a_large_tree_renders_a_small_window():
    # A 65536 x 65536 canvas would take 12 GiB to render whole.
    tree = tavok.zeros(65536, 65536, 3, 8)
    window = native.render_window(tree, 40000, 50000, 3, 5)
    assert window.shape == (3, 5, 3) and not window.any()


# --- tree_stats ---------------------------------------------------------------------------


def expected_stats(data):
    contents = read_block_file(data)
    return {
        "resolution": contents.resolution,
        "channels": contents.channels,
        "pixels_per_block": contents.pixels_per_block,
        "blocks_per_block": contents.blocks_per_block,
        "depth": contents.depth,
        "file_bytes": len(data),
        "nodes": contents.nodes,
        "bytes": contents.payload,
    }


@pytest.mark.parametrize("seed", SEEDS)
def test_statistics_equal_counts_from_the_saved_file(tmp_path, seed):
    tree, _ = random_tree(seed)
    assert native.tree_stats(tree) == expected_stats(saved_bytes(tree, tmp_path))


@pytest.mark.parametrize("data", HAND_WRITTEN)
def test_statistics_of_hand_written_trees(tmp_path, data):
    assert native.tree_stats(loaded(data, tmp_path)) == expected_stats(data)


def test_statistics_of_a_zero_tree():
    # 100 x 30 with 16-pixel blocks: a side of 128, three levels, 64 pixel blocks of 768 bytes.
    stats = native.tree_stats(tavok.zeros(100, 30, 3, 16))
    assert stats["depth"] == 3
    assert stats["nodes"] == {"internal": 1 + 4 + 16, "constant": 0, "pixel": 64, "empty": 0}
    assert stats["bytes"] == {"constant": 0, "pixel": 64 * 768}
    assert stats["file_bytes"] == 16 + 21 + 64 * 769


# --- to_bytes / from_bytes ----------------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
def test_bytes_equal_the_saved_file_and_round_trip(tmp_path, seed):
    tree, _ = random_tree(seed)
    data = native.to_bytes(tree)
    assert isinstance(data, bytes)
    assert data == saved_bytes(tree, tmp_path)
    again = native.from_bytes(data)
    assert isinstance(again, tavok.bim)
    np.testing.assert_array_equal(again.to_numpy(), tree.to_numpy())
    assert native.to_bytes(again) == data


@pytest.mark.parametrize("data", HAND_WRITTEN)
def test_hand_written_files_round_trip(tmp_path, data):
    assert native.to_bytes(loaded(data, tmp_path)) == data
    tree = native.from_bytes(data)
    np.testing.assert_array_equal(tree.to_numpy(), loaded(data, tmp_path).to_numpy())


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda d: np.frombuffer(d, np.uint8),
                                  lambda d: np.frombuffer(d, np.uint8)[None, :]])
def test_from_bytes_takes_any_contiguous_buffer(wrap):
    tree = native.from_bytes(wrap(WORKED_EXAMPLE))
    assert native.to_bytes(tree) == WORKED_EXAMPLE


def test_the_tree_keeps_no_hold_on_the_callers_buffer():
    data = bytearray(WORKED_EXAMPLE)
    tree = native.from_bytes(data)
    data[17:] = bytes(len(data) - 17)
    data.extend(b"more")  # resizable again: the buffer was released
    assert native.to_bytes(tree) == WORKED_EXAMPLE


REFUSED = sorted(CORPUS.glob("refused-*"))


@pytest.mark.parametrize("path", REFUSED, ids=[p.name for p in REFUSED])
def test_refused_bytes_give_the_error_of_load(capfd, path):
    data = path.read_bytes()
    with pytest.raises(RuntimeError) as from_file:
        tavok.load(str(path))
    with pytest.raises(RuntimeError) as named:
        native.from_bytes(data, name=str(path))
    assert str(named.value) == str(from_file.value)
    with pytest.raises(RuntimeError) as unnamed:
        native.from_bytes(data)
    assert str(unnamed.value) == str(from_file.value).replace(str(path), "<bytes>", 1)
    assert capfd.readouterr() == ("", "")


def test_accepted_corpus_files_read_as_load_reads_them():
    accepted = sorted(CORPUS.glob("accepted-*")) + sorted(CORPUS.glob("built-*"))
    assert accepted
    for path in accepted:
        data = path.read_bytes()
        tree = native.from_bytes(data)
        assert native.to_bytes(tree) == data
        np.testing.assert_array_equal(tree.to_numpy(), tavok.load(str(path)).to_numpy())


# --- squared_error ------------------------------------------------------------------------


def reference_error(canvas_window, image):
    """The float64 computation over whole copies, as NumPy users write it."""
    difference = image.astype(np.float64) - canvas_window.astype(np.float64)
    squares = difference ** 2
    sse = squares.sum(axis=(0, 1))
    mse = squares.mean(axis=(0, 1))
    mse_total = squares.mean()
    psnr = [math.inf if m == 0 else 10 * math.log10(255 ** 2 / m) for m in mse]
    psnr_total = math.inf if mse_total == 0 else 10 * math.log10(255 ** 2 / mse_total)
    return sse, mse, mse_total, psnr, psnr_total


def check_error(result, canvas_window, image):
    sse, mse, mse_total, psnr, psnr_total = reference_error(canvas_window, image)
    assert all(isinstance(value, int) for value in result["sse"])
    assert result["sse"] == [int(value) for value in sse]
    assert result["sse_total"] == int(sse.sum())
    assert result["pixels"] == image.shape[0] * image.shape[1]
    assert result["mse"] == pytest.approx(list(mse), rel=1e-12)
    assert result["mse_total"] == pytest.approx(mse_total, rel=1e-12)
    assert result["psnr"] == pytest.approx(psnr, rel=1e-12)
    assert result["psnr_total"] == pytest.approx(psnr_total, rel=1e-12)


@pytest.mark.parametrize("seed", SEEDS)
def test_error_equals_the_float_computation(seed):
    tree, _ = random_tree(seed)
    canvas = tree.to_numpy()
    rng = np.random.default_rng(2000 + seed)
    for _ in range(10):
        top, left, rows, columns = random_window(rng, tree.resolution())
        rows, columns = max(rows, 1), max(columns, 1)
        top, left = min(top, tree.resolution() - rows), min(left, tree.resolution() - columns)
        image = rng.integers(0, 256, (rows, columns, canvas.shape[2]), dtype=np.uint8)
        check_error(native.squared_error(tree, image, top, left), canvas[top:top + rows, left:left + columns], image)


@pytest.mark.parametrize("seed", SEEDS[:8])
def test_error_of_the_original_image_at_its_place(seed):
    tree, image = random_tree(seed)
    side = tree.resolution()
    rows, columns = image.shape[:2]
    top, left = (side - rows) // 2, (side - columns) // 2
    canvas_window = tree.to_numpy()[top:top + rows, left:left + columns]
    check_error(native.squared_error(tree, image, top, left), canvas_window, image)


def test_an_exact_match_has_infinite_psnr():
    image = np.random.default_rng(4).integers(0, 256, (16, 16, 3), dtype=np.uint8)
    result = native.squared_error(tavok.bim(image, 4), image)
    assert result["sse"] == [0, 0, 0] and result["sse_total"] == 0
    assert result["psnr"] == [math.inf] * 3 and result["psnr_total"] == math.inf


@pytest.mark.parametrize("view", [
    lambda a: a[::-1],
    lambda a: a[:, ::-2],
    lambda a: np.asfortranarray(a),
    lambda a: a.transpose(1, 0, 2),
    lambda a: a[:, :, ::-1],
    lambda a: np.broadcast_to(a[:1], a.shape),
])
def test_error_of_strided_images(view):
    rng = np.random.default_rng(5)
    tree = tavok.bim(rng.integers(0, 256, (20, 20, 3), dtype=np.uint8), 4, 2, 0.1)
    canvas = tree.to_numpy()
    base = rng.integers(0, 256, (12, 12, 3), dtype=np.uint8)
    image = view(base)
    rows, columns = image.shape[:2]
    check_error(native.squared_error(tree, image, 1, 2), canvas[1:1 + rows, 2:2 + columns], np.array(image))


@pytest.mark.parametrize("data", HAND_WRITTEN[:4])
def test_error_against_hand_written_trees(tmp_path, data):
    tree = loaded(data, tmp_path)
    canvas = tree.to_numpy()
    image = np.random.default_rng(6).integers(0, 256, canvas.shape, dtype=np.uint8)
    check_error(native.squared_error(tree, image), canvas, image)


def test_error_of_many_channels():
    image = np.random.default_rng(8).integers(0, 256, (9, 7, 6), dtype=np.uint8)
    tree = tavok.bim(image, 2, 2, 0.2)
    other = np.random.default_rng(9).integers(0, 256, (5, 5, 6), dtype=np.uint8)
    check_error(native.squared_error(tree, other, 3, 4), tree.to_numpy()[3:8, 4:9], other)


def test_error_of_a_large_constant_block_in_integers():
    # One constant block of 2048 x 2048 pixels, each off by 255: the sum needs 64 bits.
    tree = tavok.bim(np.zeros((2048, 2048, 1), np.uint8), 8)
    image = np.full((2048, 2048, 1), 255, np.uint8)
    result = native.squared_error(tree, image)
    assert result["sse"] == [2048 * 2048 * 255 * 255]
    assert result["psnr_total"] == 0.0


# --- leaves -------------------------------------------------------------------------------


def expected_leaves(data, top, left, rows, columns):
    """Leaves from the file whose squares overlap the window, in file order."""
    if rows == 0 or columns == 0:
        return [], [], [], []
    listed = [(tag, row, column, side) for tag, row, column, side in read_block_file(data).leaves
              if row < top + rows and top < row + side and column < left + columns and left < column + side]
    return ([ord(tag) for tag, *_ in listed], [leaf[1] for leaf in listed], [leaf[2] for leaf in listed],
            [leaf[3] for leaf in listed])


def check_leaves(result, data, window):
    kind, row, column, side = expected_leaves(data, *window)
    assert result["kind"].dtype == np.uint8
    assert all(result[key].dtype == np.int64 and result[key].ndim == 1 for key in ("row", "column", "side"))
    assert result["kind"].tolist() == kind
    assert result["row"].tolist() == row
    assert result["column"].tolist() == column
    assert result["side"].tolist() == side


def coverage(result, window):
    """How often each pixel of the window lies in a listed leaf."""
    top, left, rows, columns = window
    counts = np.zeros((rows, columns), dtype=np.int64)
    for row, column, side in zip(result["row"], result["column"], result["side"], strict=True):
        counts[max(row - top, 0):max(row + side - top, 0), max(column - left, 0):max(column + side - left, 0)] += 1
    return counts


@pytest.mark.parametrize("seed", SEEDS)
def test_leaves_cover_the_window_exactly(tmp_path, seed):
    tree, _ = random_tree(seed)
    data = saved_bytes(tree, tmp_path)
    canvas = tree.to_numpy()
    rng = np.random.default_rng(3000 + seed)
    for _ in range(10):
        window = random_window(rng, tree.resolution())
        result = native.leaves(tree, *window)
        check_leaves(result, data, window)
        assert (coverage(result, window) == 1).all()
        for kind, row, column, side in zip(*(result[key] for key in ("kind", "row", "column", "side")), strict=True):
            square = canvas[row:row + side, column:column + side].reshape(-1, canvas.shape[2])
            if kind == ord("C"):
                assert (square == square[0]).all()


@pytest.mark.parametrize("data", HAND_WRITTEN)
def test_leaves_of_hand_written_trees(tmp_path, data):
    tree = loaded(data, tmp_path)
    side = tree.resolution()
    for window in [(0, 0, side, side), (1, 1, 1, 1), (side // 2, 0, side - side // 2, side), (0, 0, 0, side)]:
        check_leaves(native.leaves(tree, *window), data, window)


def test_leaves_default_to_the_whole_canvas():
    result = native.leaves(native.from_bytes(WORKED_EXAMPLE))
    assert bytes(result["kind"]) == b"BCBB"
    assert result["row"].tolist() == [0, 0, 2, 2]
    assert result["column"].tolist() == [0, 2, 0, 2]
    assert result["side"].tolist() == [2, 2, 2, 2]


# --- arguments ----------------------------------------------------------------------------


@pytest.fixture
def tree():
    return native.from_bytes(WORKED_EXAMPLE)  # side 4, one channel


UNINITIALISED_CALLS = [
    lambda t: native.render_window(t),
    lambda t: native.leaves(t),
    lambda t: native.tree_stats(t),
    lambda t: native.to_bytes(t),
    lambda t: native.squared_error(t, np.zeros((1, 1, 1), np.uint8)),
]


@pytest.mark.parametrize("call", UNINITIALISED_CALLS)
def test_uninitialised_trees_are_refused(call):
    with pytest.raises(TypeError, match=r"^tavok\.bim object is not initialised: its __init__ was never called$"):
        call(tavok.bim.__new__(tavok.bim))


@pytest.mark.parametrize("call", UNINITIALISED_CALLS)
def test_other_objects_are_not_trees(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(np.zeros((4, 4, 1), np.uint8))


def test_subclasses_of_bim_are_trees():
    class Tree(tavok.bim):
        pass

    image = np.arange(16, dtype=np.uint8).reshape(4, 4, 1)
    np.testing.assert_array_equal(native.render_window(Tree(image, 2)), image)


BAD_WINDOWS = [
    ({"top": -1}, ValueError, "top must not be negative, got -1"),
    ({"left": -3}, ValueError, "left must not be negative, got -3"),
    ({"top": 5}, ValueError, "top 5 lies outside the canvas of side 4"),
    ({"left": 2**40}, ValueError, "lies outside the canvas of side 4"),
    ({"rows": -1}, ValueError, "rows must not be negative"),
    ({"top": 1, "rows": 4}, ValueError, r"rows 1 to 5 \(top \+ rows\) reach past the canvas of side 4"),
    ({"left": 3, "columns": 2}, ValueError, r"columns 3 to 5 \(left \+ columns\) reach past"),
    ({"columns": 2**62}, ValueError, "reach past the canvas"),
    ({"top": 1.0}, TypeError, "incompatible function arguments"),
    ({"rows": "2"}, TypeError, "incompatible function arguments"),
    ({"rows": 2**70}, TypeError, "incompatible function arguments"),
]


@pytest.mark.parametrize("function", [native.render_window, native.leaves])
@pytest.mark.parametrize("arguments, error, message", BAD_WINDOWS)
def test_bad_windows(tree, function, arguments, error, message):
    with pytest.raises(error, match=message):
        function(tree, **arguments)


BAD_OUTPUTS = [
    ([[[0]]], TypeError, "out must be a numpy.ndarray of dtype uint8, got list"),
    (np.zeros((2, 2, 1), np.int16), TypeError, "out must have dtype uint8, got int16"),
    (np.zeros((2, 2, 1), bool), TypeError, "out must have dtype uint8, got bool"),
    (np.zeros((2, 3, 1), np.uint8), ValueError, r"out has shape \(2, 3, 1\), the window needs \(2, 2, 1\)"),
    (np.zeros((4,), np.uint8), ValueError, r"out has shape \(4,\)"),
    (np.zeros((2, 2, 1), np.uint8)[::-1], ValueError, "out must be C-contiguous"),
    (np.broadcast_to(np.zeros((1, 1, 1), np.uint8), (2, 2, 1)), ValueError, "out is read-only"),
]


@pytest.mark.parametrize("out, error, message", BAD_OUTPUTS)
def test_bad_outputs_are_refused_and_left_alone(tree, out, error, message):
    before = np.array(out, copy=True)
    with pytest.raises(error, match=message):
        native.render_window(tree, 1, 1, 2, 2, out=out)
    np.testing.assert_array_equal(np.asarray(out), before)


BAD_IMAGES = [
    ([[[0]]], {}, TypeError, "image must be a numpy.ndarray of dtype uint8, got list"),
    (np.zeros((2, 2, 1), np.float64), {}, TypeError, "image must have dtype uint8, got float64"),
    (np.zeros((2, 2), np.uint8), {}, ValueError, r"three dimensions \(rows, columns, channels\), got shape \(2, 2\)"),
    (np.zeros((2, 2, 3), np.uint8), {}, ValueError, "the image has 3 channels, the tree 1"),
    (np.zeros((0, 2, 1), np.uint8), {}, ValueError, "the image holds no pixels"),
    (np.zeros((5, 1, 1), np.uint8), {}, ValueError, r"the image of 5 x 1 pixels at top 0, left 0 reaches past"),
    (np.zeros((2, 2, 1), np.uint8), {"left": 3}, ValueError, "the image of 2 x 2 pixels at top 0, left 3 reaches"),
    (np.zeros((1, 1, 1), np.uint8), {"top": -2}, ValueError, "top must not be negative"),
    (np.zeros((1, 1, 1), np.uint8), {"top": 0.5}, TypeError, "incompatible function arguments"),
]


@pytest.mark.parametrize("image, arguments, error, message", BAD_IMAGES)
def test_bad_images(tree, image, arguments, error, message):
    with pytest.raises(error, match=message):
        native.squared_error(tree, image, **arguments)


@pytest.mark.parametrize("data", ["text", 12, None, [1, 2]])
def test_from_bytes_needs_a_buffer(data):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        native.from_bytes(data)


def test_from_bytes_refuses_a_discontiguous_buffer():
    with pytest.raises(BufferError):
        native.from_bytes(memoryview(WORKED_EXAMPLE)[::2])


# --- threads ------------------------------------------------------------------------------


def test_calls_from_many_threads_agree_with_one():
    trees = [random_tree(seed) for seed in range(6)]
    expected = [(native.to_bytes(t), native.render_window(t), native.squared_error(t, np.ascontiguousarray(
        t.to_numpy()[::-1]))) for t, _ in trees]
    failures = []

    def work(index):
        tree_index = index % len(trees)
        tree = trees[tree_index][0]
        data, canvas, error = expected[tree_index]
        for _ in range(20):
            if native.to_bytes(tree) != data or not np.array_equal(native.render_window(tree), canvas):
                failures.append(index)
            if native.squared_error(tree, np.ascontiguousarray(canvas[::-1])) != error:
                failures.append(index)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(12)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
