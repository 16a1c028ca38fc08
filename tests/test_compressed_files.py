"""Compressed block files through the module and the toolkit: the same tree, trailer and plain
bytes back, wherever a block file is read or written, and hostile files refused."""

import os
import struct
import threading

import numpy as np
import pytest
from block_files import accepted_files, zero_tree
from box_averages import box_average

import tavok
import tavok_tools
from tavok_tools import _native


def photo_like(rows, columns, channels, seed=0):
    """Smooth gradients with noise and a flat band: pixel blocks and constant blocks alike."""
    y, x = np.mgrid[0:rows, 0:columns]
    rng = np.random.default_rng(seed)
    planes = [(x * (k + 1) + y * (3 - k)) // 7 + rng.integers(0, 6, (rows, columns)) for k in range(channels)]
    image = (np.stack(planes, axis=2) % 256).astype(np.uint8)
    image[rows // 3 : rows // 2] = 40
    return image


# (image, pixels per block, blocks per block, threshold, exact)
TREES = {
    "grey, several frames": (photo_like(700, 600, 1), 4, 2, 0.0, True),
    "rgb at 0.05": (photo_like(300, 520, 3), 4, 2, 0.05, False),
    "rgba, 3 per block": (photo_like(260, 300, 4), 2, 3, 0.0, True),
    "two channels, pixel blocks of 8": (photo_like(90, 70, 2), 8, 2, 0.1, False),
    "one frame only": (photo_like(20, 30, 3), 4, 2, 0.0, True),
    "constant root": (np.full((64, 64, 3), 9, np.uint8), 4, 2, 0.5, False),
}


def tree_and_trailer(case):
    image, ppb, bpb, threshold, exact = TREES[case]
    encoded = tavok_tools.encode(image, ppb, bpb, threshold, exact=exact)
    return encoded.tree, encoded.trailer


@pytest.mark.parametrize("case", TREES)
def test_a_compressed_file_gives_back_the_plain_file_byte_for_byte(case, tmp_path):
    tree, trailer = tree_and_trailer(case)
    plain = tavok_tools.to_bytes(tree, trailer)
    compressed = tavok_tools.to_bytes(tree, trailer, compress=True)
    assert tavok_tools.is_compressed(compressed) and not tavok_tools.is_compressed(plain)
    assert compressed[:16] == b"\x89TAVOK-BIMZ\r\n\x1a\n\0" and compressed[16] == 2
    again = tavok_tools.block_file_from_bytes(compressed)
    assert again.trailer == trailer
    assert tavok_tools.to_bytes(again.tree, again.trailer) == plain
    # On disk: every reader takes it without being told, and save writes the same bytes.
    path = tmp_path / "tree.bimz"
    tavok_tools.save(tree, path, trailer, compress=True)
    assert path.read_bytes() == compressed
    for loaded in (tavok.load(str(path)), tavok_tools.load(path), tavok_tools.load_block_file(path).tree):
        assert tavok_tools.to_bytes(loaded) == tavok_tools.to_bytes(tree)
    assert tavok_tools.read_image_trailer(path) == trailer == tavok_tools.read_image_trailer(compressed)


@pytest.mark.parametrize("case", ["grey, several frames", "rgba, 3 per block", "constant root"])
def test_a_lazy_compressed_file_reads_as_the_plain_one(case, tmp_path):
    tree, trailer = tree_and_trailer(case)
    tavok_tools.save(tree, tmp_path / "plain.bim", trailer)
    tavok_tools.save(tree, tmp_path / "packed.bimz", trailer, compress=True)
    with (
        tavok_tools.open_block_file(tmp_path / "plain.bim") as plain,
        tavok_tools.open_block_file(tmp_path / "packed.bimz") as packed,
    ):
        assert (packed.compressed, plain.compressed) == (True, False)
        assert (packed.frames == 0) == (case == "constant root") and plain.frames == 0
        assert packed.file_bytes == os.path.getsize(tmp_path / "packed.bimz")
        assert packed.plain_bytes == plain.file_bytes == plain.plain_bytes
        assert packed.trailer == trailer and packed.tree_stats() == plain.tree_stats()
        side = plain.resolution()
        rng = np.random.default_rng(3)
        for _ in range(20):
            top, left = rng.integers(0, side, 2)
            rows, columns = rng.integers(1, side - max(top, left) + 1, 2)
            window = (int(top), int(left), int(rows), int(columns))
            assert (packed.window(*window) == plain.window(*window)).all(), window
        for step in (1, 3, 16):
            assert (packed.overview(step) == plain.overview(step)).all(), step


def test_a_streamed_compressed_encode_writes_the_one_piece_file(tmp_path):
    image = photo_like(700, 600, 3)
    reference = tavok_tools.encode(image, 4, 2, 0.05)
    expected = tavok_tools.to_bytes(reference.tree, reference.trailer, compress=True)
    for piece_side in (64, 256):
        encoded = tavok_tools.encode_large(
            image, tmp_path / "large.bimz", 4, 2, 0.05, piece_side=piece_side, compress=True
        )
        assert (tmp_path / "large.bimz").read_bytes() == expected, piece_side
        assert encoded.file_bytes == len(expected) and encoded.plain_bytes == reference.file_bytes


def test_a_streamed_compressed_encode_that_starts_again_from_a_constant_root(tmp_path):
    # Every piece turns out alike: the root becomes one constant block after pieces were written.
    image = np.full((256, 256, 3), 77, np.uint8)
    encoded = tavok_tools.encode_large(image, tmp_path / "flat.bimz", 4, 2, 0.1, piece_side=64, compress=True)
    tree = tavok_tools.load(tmp_path / "flat.bimz")
    assert tree.pixels_per_block() == 0
    assert (tmp_path / "flat.bimz").read_bytes() == tavok_tools.to_bytes(tree, encoded.trailer, compress=True)


def test_a_batch_writes_compressed_files_and_keeps_them_on_a_rerun(tmp_path):
    from tavok_tools.batch import encode_batch

    folder = tmp_path / "in"
    folder.mkdir()
    for name, seed in (("a", 1), ("b", 2)):
        tavok_tools.write_image(str(folder / f"{name}.png"), photo_like(90, 120, 3, seed))
    settings = {"pixels_per_block": 4, "blocks_per_block": 2, "color_threshold": 0.0, "exact": True}
    rows = encode_batch([str(folder / "*.png")], str(tmp_path / "out"), compress=True, **settings)
    assert [os.path.basename(row.output) for row in rows] == ["a.bimz", "b.bimz"]
    for row in rows:
        assert row.ok and row.file_bytes == os.path.getsize(row.output)
        original = tavok_tools.read_image(row.source).pixels
        block_file = tavok_tools.load_block_file(row.output)
        assert (
            tavok_tools.decode(block_file.tree, rows=original.shape[0], columns=original.shape[1]) == original
        ).all()
    reports = []
    encode_batch(
        [str(folder / "*.png")], str(tmp_path / "out"), compress=True, reports=reports.append, **settings
    )
    assert all(report.kept for report in reports)


def test_a_compressed_file_comes_through_a_pipe(tmp_path):
    tree, trailer = tree_and_trailer("rgb at 0.05")
    data = tavok_tools.to_bytes(tree, trailer, compress=True)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    def feed(payload):
        with open(fifo, "wb") as pipe:
            pipe.write(payload)

    for payload, loads in ((data, True), (data + b"\0" * 5, False)):
        writer = threading.Thread(target=feed, args=(payload,))
        writer.start()
        try:
            if loads:
                assert tavok_tools.to_bytes(tavok_tools.load(fifo)) == tavok_tools.to_bytes(tree)
            else:
                with pytest.raises(RuntimeError, match=f"Invalid block file {fifo}: "):
                    tavok_tools.load(fifo)
        finally:
            writer.join()


def frames_at(data):
    """(offset, length) of each frame of a compressed file, from its table, whose first two
    entries are the upper stream's and the frame summaries'."""
    table_at, frames = (int.from_bytes(data[at : at + 8], "little") for at in _footer_fields(data))
    entries = [data[table_at + 32 * k : table_at + 32 * (k + 1)] for k in range(frames + 2)]
    return [(int.from_bytes(e[:8], "little"), int.from_bytes(e[8:16], "little")) for e in entries[2:]]


def _footer_fields(data):
    end = len(data) - (25 if data.endswith(b"TAVOKIMG") else 0)
    footer = end - 44
    assert data[end - 8 : end] == b"TAVOKBZ1"
    return footer, footer + 8


@pytest.mark.parametrize(
    ("damage", "fault"),
    [
        (lambda data, frames: _flip(data, frames[1][0] + frames[1][1] // 2), "frame 1"),
        (lambda data, frames: data[: len(data) // 2], ""),
        (lambda data, frames: data[:40], ""),
        (lambda data, frames: data[:16] + b"\x03" + data[17:], "version 3"),
        (lambda data, frames: data[:16] + b"\x01" + data[17:], "version 1"),
    ],
    ids=[
        "a byte of a frame",
        "cut in half",
        "cut after the header",
        "an unknown version",
        "the first version",
    ],
)
def test_a_damaged_compressed_file_is_refused_by_every_reader(tmp_path, damage, fault):
    tree, trailer = tree_and_trailer("grey, several frames")
    data = tavok_tools.to_bytes(tree, trailer, compress=True)
    frames = frames_at(data)
    assert len(frames) >= 2
    damaged = damage(data, frames)
    path = tmp_path / "damaged.bimz"
    path.write_bytes(damaged)
    for read in (tavok.load, tavok_tools.load, tavok_tools.load_block_file):
        with pytest.raises(RuntimeError, match=f"Invalid block file {path}: .*{fault}"):
            read(str(path))
    with pytest.raises(RuntimeError, match=f"Invalid block file <bytes>: .*{fault}"):
        tavok_tools.from_bytes(damaged)


def test_frames_of_drawn_art_are_coded_in_pixel_order_and_come_back(tmp_path):
    # Drawn stripes repeat their residuals along their rows, where matches find them; the noise
    # beside them stays coded by context. Both come back exactly.
    y, x = np.mgrid[0:600, 0:600]
    stripes = np.stack([(x * 7) % 256, (y * 3) % 256, ((x + y) * 5) % 256], axis=2).astype(np.uint8)
    noise = np.random.default_rng(3).integers(0, 256, (600, 600, 3), dtype=np.uint8)
    codings = {}
    for name, image in (("stripes", stripes), ("noise", noise)):
        encoded = tavok_tools.encode(image, 4, 2, 0.0, exact=True)
        data = tavok_tools.to_bytes(encoded.tree, encoded.trailer, compress=True)
        codings[name] = {data[offset] for offset, _ in frames_at(data)}
        assert tavok_tools.to_bytes(tavok_tools.from_bytes(data), encoded.trailer) == tavok_tools.to_bytes(
            encoded.tree, encoded.trailer
        )
        (tmp_path / f"{name}.bimz").write_bytes(data)
        tavok_tools.save(encoded.tree, tmp_path / f"{name}.bim", encoded.trailer)
        with (
            tavok_tools.open_block_file(tmp_path / f"{name}.bimz") as packed,
            tavok_tools.open_block_file(tmp_path / f"{name}.bim") as plain,
        ):
            assert np.array_equal(packed.window(), plain.window())
    assert codings == {"stripes": {1}, "noise": {0}}


def _flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x40]) + data[at + 1 :]


# Under this budget the index of "grey, several frames" (a canvas of 1024) holds the root and
# the four frame roots of side 512, and no level below them.
FRAME_LEVEL_BUDGET = 100


def test_a_compressed_file_opens_without_decompressing_a_frame(tmp_path):
    tree, trailer = tree_and_trailer("grey, several frames")
    data = tavok_tools.to_bytes(tree, trailer, compress=True)
    offset, length = frames_at(data)[1]
    path = tmp_path / "damaged.bimz"
    path.write_bytes(_flip(data, offset + length // 2))
    canvas = tree.to_numpy()
    bad_frame = f"Invalid block file {path}: frame 1 checksum does not match"
    with tavok_tools.open_block_file(path, max_index_bytes=FRAME_LEVEL_BUDGET) as block_file:
        # Frame k is the subtree of the canvas's quarter k, in row-major order.
        assert block_file.frames == 4 and block_file.index_side == 512
        assert block_file.tree_stats() == tavok_tools.tree_stats(tree) and block_file.trailer == trailer
        # Overviews that count whole frames by their summaries' sums.
        for level in (9, 10):
            assert (block_file.overview(1 << level) == box_average(canvas, level)).all(), level
        # The other frames are read and drawn; the damaged one is refused where it is read.
        for window in ((0, 0, 512, 512), (500, 100, 300, 400), (512, 900, 512, 124)):
            top, left, rows, columns = window
            assert (block_file.window(*window) == canvas[top : top + rows, left : left + columns]).all(), (
                window
            )
        for read in (
            lambda: block_file.window(0, 600, 10, 10),
            lambda: block_file.leaves(100, 500, 20, 20),
            lambda: block_file.overview(256),
        ):
            with pytest.raises(RuntimeError, match=bad_frame):
                read()
    # An index below the frames is made of their records: every frame is read at opening.
    for budget in (None, FRAME_LEVEL_BUDGET + 144):
        with pytest.raises(RuntimeError, match=bad_frame):
            tavok_tools.open_block_file(path, max_index_bytes=budget)


def test_a_compressed_file_opened_above_its_frames_reads_as_the_plain_one(tmp_path):
    tree, trailer = tree_and_trailer("grey, several frames")
    tavok_tools.save(tree, tmp_path / "plain.bim", trailer)
    tavok_tools.save(tree, tmp_path / "packed.bimz", trailer, compress=True)
    with (
        tavok_tools.open_block_file(tmp_path / "plain.bim", max_index_bytes=FRAME_LEVEL_BUDGET) as plain,
        tavok_tools.open_block_file(tmp_path / "packed.bimz", max_index_bytes=FRAME_LEVEL_BUDGET) as packed,
    ):
        assert (packed.index_side, packed.index_bytes) == (plain.index_side, plain.index_bytes)
        assert packed.tree_stats() == plain.tree_stats()
        for step in (1000, 512, 300, 7):
            assert (packed.overview(step) == plain.overview(step)).all(), step
        for window in ((0, 0, 1024, 1024), (311, 97, 410, 530)):
            assert (packed.window(*window) == plain.window(*window)).all(), window
            packed_leaves, plain_leaves = packed.leaves(*window), plain.leaves(*window)
            assert all((packed_leaves[key] == plain_leaves[key]).all() for key in plain_leaves), window


def test_a_plain_file_that_begins_like_the_magic_stays_plain():
    # A plain header may hold any four numbers, the magic's bytes too: its next byte, a tag
    # letter, tells it apart.
    magic = b"\x89TAVOK-BIMZ\r\n\x1a\n\0"
    assert not tavok_tools.is_compressed(magic + b"E")
    assert tavok_tools.is_compressed(magic + b"\x01")
    # Read as the plain file it is: a top block that is one empty block, saved back alike.
    tree = tavok_tools.from_bytes(magic + b"E")
    assert tavok_tools.to_bytes(tree) == magic + b"E"


@pytest.mark.parametrize(("name", "plain"), accepted_files(), ids=[name for name, _ in accepted_files()])
def test_every_accepted_plain_file_of_the_corpus_compresses_and_comes_back(name, plain):
    compressed = tavok_tools.to_bytes(
        tavok_tools.from_bytes(plain), tavok_tools.read_image_trailer(plain), compress=True
    )
    again = tavok_tools.block_file_from_bytes(compressed)
    assert tavok_tools.to_bytes(again.tree, again.trailer) == plain


def test_compressing_is_the_same_on_any_thread_count(tmp_path):
    tree, trailer = tree_and_trailer("grey, several frames")
    files = []
    for threads in (1, 2, 5):
        path = tmp_path / f"t{threads}.bimz"
        _native.save(tree, str(path), threads, trailer, True)
        files.append(path.read_bytes())
        assert tavok_tools.to_bytes(_native.load(str(path), threads)) == tavok_tools.to_bytes(tree)
    assert files[0] == files[1] == files[2]


def test_an_all_zero_tree_compresses_to_far_less_than_its_plain_file():
    plain = zero_tree(1024, 3, 4, 2)
    compressed = tavok_tools.to_bytes(tavok_tools.from_bytes(plain), compress=True)
    assert len(compressed) < len(plain) / 100
    assert tavok_tools.to_bytes(tavok_tools.from_bytes(compressed)) == plain


def test_the_saved_index_of_a_compressed_file_is_taken_again(tmp_path):
    # A gradient on one-pixel blocks: a plain file of 23 MB, whose index outgrows what a budget
    # from the 1.7 MB compressed file's own size would allow.
    y, x = np.mgrid[0:4096, 0:4096]
    image = ((x // 3 + y // 5) % 256).astype(np.uint8)[:, :, None]
    path = tmp_path / "gradient.bimz"
    tavok_tools.encode(image, 1, 2, 0.0, exact=True).save(path, compress=True)
    with tavok_tools.open_block_file(path, save_index=True) as first:
        assert not first.index_was_saved
    assert (tmp_path / "gradient.bimz.idx").stat().st_size > 2 * (path.stat().st_size // 100) + (64 << 10)
    with tavok_tools.open_block_file(path) as again:
        assert again.index_was_saved
        assert (again.window(100, 200, 64, 64)[:, :, 0] == image[100:164, 200:264, 0]).all()


@pytest.mark.parametrize(
    "plain",
    [
        # A canvas of side 80 under pixel blocks of side 2048: empty and constant blocks only.
        struct.pack("<4I", 80, 1, 2048, 2) + b"IEEC\x00C\x07",
        # Billions of channels and pixels per block claimed by a header whose tree is empty blocks:
        # no buffer of a pixel's or a pixel row's size is needed.
        struct.pack("<4I", 9, 0x00F70001, 0xFFFFFFFB, 3) + b"I" + b"E" * 9,
        struct.pack("<4I", 0xAC44, 0xEC000001, 1, 0xD2) + b"E",
    ],
    ids=["pixel blocks larger than the canvas", "huge claims, empty blocks", "huge claims, empty root"],
)
def test_trees_of_empty_and_constant_blocks_under_any_header_compress(plain):
    compressed = tavok_tools.to_bytes(tavok_tools.from_bytes(plain), compress=True)
    assert tavok_tools.to_bytes(tavok_tools.from_bytes(compressed)) == plain


def test_a_streamed_compression_refuses_a_damaged_trailer_as_load_does():
    tree, trailer = tree_and_trailer("one frame only")
    plain = bytearray(tavok_tools.to_bytes(tree, trailer))
    plain[-12] ^= 1  # a byte of the trailer's checksum
    compressor = _native.Compressor(1)
    compressor.write(bytes(plain))
    with pytest.raises(RuntimeError, match="image trailer checksum does not match"):
        compressor.finish()
    with pytest.raises(RuntimeError, match="image trailer checksum does not match"):
        tavok_tools.from_bytes(bytes(plain))
