#!/usr/bin/env python3
"""The tavok module as Python code meets it: construction arguments of any type, value and memory
layout, odd objects where trees, numbers and file names belong, instances whose __init__ never
ran, and block files loaded from regular files and FIFOs under the load's memory bound.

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


OPERATIONS = [construct, load_bytes, uninitialised, odd_calls]


def test_one_input(raw):
    data = atheris.FuzzedDataProvider(raw)
    operation = OPERATIONS[data.ConsumeIntInRange(0, len(OPERATIONS) - 1)]
    with contextlib.suppress(REFUSALS):
        operation(data)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
