#!/usr/bin/env python3
"""The tavok module as Python code meets it: construction arguments of any type, value and memory
layout, odd objects where trees, numbers and file names belong, instances whose __init__ never
ran, and block files loaded from regular files and FIFOs under the load's memory bound. The
companion module on the same files: from_bytes and the trailer readers against load, windows
rendered into out arrays, leaves and squared errors against NumPy on the whole canvas, and calls
on any thread count.

A call may raise TypeError, ValueError, RuntimeError or MemoryError; any other exception, a
crash, a result that contradicts NumPy, or a load holding more than its bound is a finding.

    python fuzz/python_api_fuzzer.py -max_total_time=60 -dict=fuzz/block_file.dict CORPUS_DIR
"""

import contextlib
import decimal
import os
import sys
import tempfile
import threading

import atheris
import numpy as np

import tavok
from tavok_tools import _native as native

REFUSALS = (TypeError, ValueError, RuntimeError, MemoryError)
LOAD_BYTES_PER_FILE_BYTE = 50
LOAD_CONSTANT_BYTES = 24 << 20  # the interpreter's own growth comes on top of the core's
LARGEST_RENDER = 4 << 20

WORK = tempfile.mkdtemp(prefix="python-api-fuzzer-")
FILE = os.path.join(WORK, "tree.bin")
FIFO = os.path.join(WORK, "pipe")
os.mkfifo(FIFO)
os.chdir(WORK)  # file names made of fuzz bytes land here


class Subclass(tavok.bim):
    pass


class Index:
    """Converts like an int through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def odd_object(data):
    choices = [
        lambda: None,
        lambda: "2",
        lambda: b"\x00",
        lambda: [2],
        lambda: (2, 2),
        lambda: {},
        lambda: object(),
        lambda: 2.5,
        lambda: float("nan"),
        lambda: float("inf"),
        lambda: -1,
        lambda: 1 << 70,
        lambda: decimal.Decimal("3.5"),
        lambda: np.float32(1.5),
        lambda: np.int64(-3),
        lambda: np.uint8(2),
        lambda: Index(3),
        lambda: Index(-3),
        lambda: True,
        lambda: np.zeros(3),
        lambda: tavok.bim,
        lambda: tavok.bim.__new__(tavok.bim),
        lambda: tavok.zeros(2, 2, 1, 2),
        # Counts that do not fit 32 bits; those that do are kept small, as large ones only ask
        # for memory.
        lambda: data.ConsumeIntInRange(1 << 32, 1 << 64),
        lambda: -data.ConsumeIntInRange(1, 1 << 64),
        lambda: data.ConsumeUnicodeNoSurrogates(8),
        lambda: data.ConsumeBytes(8),
    ]
    return choices[data.ConsumeIntInRange(0, len(choices) - 1)]()


def number(data):
    """Mostly plain small counts, sometimes anything at all."""
    if data.ConsumeIntInRange(0, 5) == 0:
        return odd_object(data)
    return data.ConsumeIntInRange(0, 9)


def pixel_array(data):
    rows, columns, channels = (data.ConsumeIntInRange(0, 12) for _ in range(3))
    dtype = [np.uint8, np.uint8, np.int16, np.float32, np.bool_, np.int64][data.ConsumeIntInRange(0, 5)]
    values = np.frombuffer(
        data.ConsumeBytes(rows * columns * channels).ljust(rows * columns * channels, b"\0"), np.uint8
    )
    array = values.reshape(rows, columns, channels).astype(dtype)
    layout = data.ConsumeIntInRange(0, 5)
    if layout == 1:
        array = array[::-1, ::-1]
    elif layout == 2:
        array = np.ascontiguousarray(array.transpose(1, 0, 2)).transpose(1, 0, 2)
    elif layout == 3:
        array = np.repeat(array, 2, axis=1)[:, ::2]
    elif layout == 4:
        array = array.reshape(rows, columns * channels)
    elif layout == 5:
        array = np.broadcast_to(array[:1], array.shape) if rows else array
    return array


def render_checked(tree, channels):
    """The tree's image when it is small enough to draw, checked for its shape; None otherwise."""
    side = tree.resolution()
    if side * side * channels > LARGEST_RENDER:
        return None
    rendered = tree.to_numpy()
    assert rendered.dtype == np.uint8 and rendered.flags.c_contiguous, rendered
    assert rendered.shape == (side, side, channels), (rendered.shape, side, channels)
    return rendered


def construct(data):
    arr = pixel_array(data) if data.ConsumeBool() else odd_object(data)
    arguments = [arr, number(data)]
    if data.ConsumeBool():
        arguments.append(number(data))
        if data.ConsumeBool():
            arguments.append(data.ConsumeFloat() if data.ConsumeBool() else odd_object(data))
    cls = Subclass if data.ConsumeBool() else tavok.bim
    try:
        tree = cls(*arguments)
    except REFUSALS:
        return
    image = np.asarray(arr)
    rendered = render_checked(tree, image.shape[2])
    if rendered is None:
        return
    # The image sits in the middle of the canvas with its extra row and column at the bottom
    # right; at threshold 0 with one channel each pixel is kept exactly.
    if len(arguments) == 2 and image.ndim == 3 and image.shape[2] == 1:
        rows, columns = image.shape[:2]
        top, left = (tree.resolution() - rows) // 2, (tree.resolution() - columns) // 2
        expected = image.astype(np.uint8, casting="unsafe")
        np.testing.assert_array_equal(rendered[top : top + rows, left : left + columns], expected)
    round_trip(tree, rendered)
    built = native.build(arr, *arguments[1:], threads=number(data))
    assert native.to_bytes(built) == native.to_bytes(tree)


def round_trip(tree, rendered):
    tree.save(FILE)
    with open(FILE, "rb") as saved:
        data = saved.read()
    loaded = tavok.load(FILE)
    np.testing.assert_array_equal(loaded.to_numpy(), rendered)
    loaded.save(FILE)
    with open(FILE, "rb") as saved:
        assert saved.read() == data


def resident(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))


def load_within_budget(path, size):
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = resident("VmRSS:")
    try:
        return tavok.load(path)
    except RuntimeError:
        return None
    finally:
        held = resident("VmHWM:") - before
        if held > LOAD_BYTES_PER_FILE_BYTE * size + LOAD_CONSTANT_BYTES:
            raise AssertionError(f"a load of {size} bytes held {held} bytes")


def load_bytes(data):
    content = data.ConsumeBytes(data.ConsumeIntInRange(0, 1 << 20))
    through_fifo = data.ConsumeBool()
    if not through_fifo:
        with open(FILE, "wb") as out:
            out.write(content)
        tree = load_within_budget(FILE, len(content))
    else:
        piece = data.ConsumeIntInRange(1, 4096)

        def write():
            try:
                with open(FIFO, "wb", buffering=0) as out:
                    for start in range(0, len(content), piece):
                        out.write(content[start : start + piece])
            except BrokenPipeError:
                pass

        writer = threading.Thread(target=write)
        writer.start()
        try:
            tree = load_within_budget(FIFO, len(content))
        finally:
            writer.join()
    if tree is not None:
        tree.save(FILE)
        with open(FILE, "rb") as saved:
            assert saved.read() == content, "a loaded file saves back to other bytes"
        render_checked(tree, int.from_bytes(content[4:8], "little"))


def uninitialised(data):
    cls = Subclass if data.ConsumeBool() else tavok.bim
    tree = cls.__new__(cls)
    calls = [
        tree.to_numpy,
        tree.resolution,
        tree.pixels_per_block,
        tree.blocks_per_block,
        lambda: tree.save(FILE),
    ]
    try:
        calls[data.ConsumeIntInRange(0, len(calls) - 1)]()
    except TypeError as error:
        assert "not initialised" in str(error), error
    else:
        raise AssertionError("an uninitialised instance was used")


def odd_calls(data):
    calls = [
        lambda: tavok.bim.resolution(odd_object(data)),
        lambda: tavok.bim.to_numpy(odd_object(data)),
        lambda: tavok.bim.save(odd_object(data), FILE),
        lambda: tavok.zeros(4, 4, 1, 2).save(odd_object(data)),
        lambda: tavok.load(odd_object(data)),
        lambda: tavok.zeros(number(data), number(data), number(data), number(data), number(data)),
        lambda: tavok.bim.__init__(tavok.zeros(2, 2, 1, 2), pixel_array(data), number(data)),
    ]
    calls[data.ConsumeIntInRange(0, len(calls) - 1)]()


def window_size(side, start, size):
    """The rows or columns of a window as the companion module reads them: None is up to the edge."""
    return side - start if size is None else size


def out_array(data, shape):
    """An array for render_window to draw into: right, or read-only, in Fortran order, of
    another dtype or shape."""
    array = np.full(shape, data.ConsumeIntInRange(0, 255), np.uint8)
    kind = data.ConsumeIntInRange(0, 4)
    if kind == 1:
        array.flags.writeable = False
    elif kind == 2:
        array = np.asfortranarray(array)
    elif kind == 3:
        array = array.astype(np.int16)
    elif kind == 4:
        array = array.reshape(-1)
    return array


def check_window(tree, canvas, data):
    """render_window, leaves and squared_error on one window; each refusal is the call's own."""
    side = tree.resolution()
    top, left = number(data), number(data)
    rows, columns = (
        (None, None) if canvas is not None and data.ConsumeBool() else (number(data), number(data))
    )
    if canvas is None:  # too large to draw whole, and so is a window up to its edge
        rows, columns = (1 if size is None else size for size in (rows, columns))
    plain = [isinstance(value, int) and not isinstance(value, bool) for value in (top, left, rows, columns)]
    inside = all(plain) or (all(plain[:2]) and rows is None and columns is None)
    if inside:
        rows, columns = window_size(side, top, rows), window_size(side, left, columns)
        inside = 0 <= top <= top + rows <= side and 0 <= left <= left + columns <= side
    # Beside a canvas too large to draw, windows are at most 9 x 9 pixels: fine unless the
    # channels alone are too many.
    drawable = canvas is not None or 81 * native.tree_stats(tree)["channels"] <= LARGEST_RENDER
    with contextlib.suppress(*REFUSALS):
        out = (
            out_array(data, (rows, columns, canvas.shape[2]))
            if inside and canvas is not None and data.ConsumeBool()
            else None
        )
        drawn = native.render_window(tree, top, left, rows, columns, out=out) if drawable else out
        assert out is None or drawn is out
        if canvas is not None:
            np.testing.assert_array_equal(drawn, canvas[top : top + rows, left : left + columns])
    with contextlib.suppress(*REFUSALS):
        found = native.leaves(tree, top, left, rows, columns)
        if not inside:
            return  # a number that is no int, converted as pybind11 converts it
        # The leaves tile the canvas: their overlaps with the window add up to it, each not empty.
        overlap = [
            np.clip(
                np.minimum(found[start] + found["side"], first + size) - np.maximum(found[start], first),
                0,
                None,
            )
            for start, first, size in (("row", top, rows), ("column", left, columns))
        ]
        area = overlap[0] * overlap[1]
        assert int(area.sum()) == rows * columns and (area > 0).all(), found
    if canvas is not None and inside:
        image = np.frombuffer(
            data.ConsumeBytes(rows * columns * canvas.shape[2]).ljust(
                rows * columns * canvas.shape[2], b"\0"
            ),
            np.uint8,
        )
        image = image.reshape(rows, columns, canvas.shape[2])
        with contextlib.suppress(*REFUSALS):
            error = native.squared_error(tree, image, top, left)
            difference = canvas[top : top + rows, left : left + columns].astype(np.int64) - image
            assert error["sse"] == [int((difference[:, :, k] ** 2).sum()) for k in range(canvas.shape[2])], (
                error
            )


def companion(data):
    content = data.ConsumeBytes(data.ConsumeIntInRange(0, 1 << 16))
    with open(FILE, "wb") as out:
        out.write(content)
    try:
        loaded = tavok.load(FILE)
    except RuntimeError as error:
        loaded = error
    buffer = [bytes, bytearray, memoryview, lambda raw: np.frombuffer(raw, np.uint8)][
        data.ConsumeIntInRange(0, 3)
    ]
    try:
        tree = native.from_bytes(buffer(content), FILE)
    except RuntimeError as error:
        assert isinstance(loaded, RuntimeError) and str(error) == str(loaded), (error, loaded)
        return
    assert not isinstance(loaded, RuntimeError), loaded
    # The records and the image trailer give the file back; the trailer read from the file's two
    # ends alone is the same.
    same_tree, trailer = native.decode_block_file(content, FILE)
    assert native.to_bytes(tree) == native.to_bytes(same_tree)
    assert native.to_bytes(tree, trailer) == content
    if len(content) >= 16 + 25:
        assert native.read_image_trailer(content[:16], content[-25:], FILE) == trailer
    canvas = render_checked(tree, int.from_bytes(content[4:8], "little"))
    check_window(tree, canvas, data)
    threads = number(data)
    if canvas is not None:
        np.testing.assert_array_equal(native.render(tree, threads=threads), canvas)
    native.save(tree, FILE, threads=threads)
    with open(FILE, "rb") as saved:
        assert saved.read() == content
    assert native.to_bytes(native.load(FILE, threads=threads)) == content


OPERATIONS = [construct, load_bytes, uninitialised, odd_calls, companion]


def test_one_input(raw):
    data = atheris.FuzzedDataProvider(raw)
    operation = OPERATIONS[data.ConsumeIntInRange(0, len(OPERATIONS) - 1)]
    with contextlib.suppress(REFUSALS):
        operation(data)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
