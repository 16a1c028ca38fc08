"""Work shared out among threads gives exactly what one thread gives.

Images and files here are above the sizes where calls start threads of their own. The
companion module's thread caps reach the one-thread path, which the results of every other
count must equal byte for byte; many Python threads calling at once must likewise give what
each call gives alone.
"""

import os
import threading

import numpy as np
import pytest
from test_file_io import run_python

import tavok
from tavok_tools import _native as native

THREAD_COUNTS = [2, 3, 0]


def large_image(seed):
    """Above a mebibyte: shading, noise patches and flat squares, maybe read through strides."""
    rng = np.random.default_rng(seed)
    channels = int(rng.integers(1, 5))
    low = int(np.ceil(np.sqrt((1 << 20) / channels))) + 8
    rows, columns = (int(v) for v in rng.integers(low, low + 400, size=2))
    y, x = np.mgrid[0:rows, 0:columns]
    image = np.empty((rows, columns, channels), np.uint8)
    for k in range(channels):
        image[:, :, k] = (x * (k + 1) + y * (3 - k)) // 9 % 256
    for _ in range(6):
        top, left = int(rng.integers(0, rows - 64)), int(rng.integers(0, columns - 64))
        size = int(rng.integers(16, 256))
        image[top : top + size, left : left + size] = rng.integers(0, 256, channels, dtype=np.uint8)
        top, left = int(rng.integers(0, rows - 64)), int(rng.integers(0, columns - 64))
        patch = image[top : top + size, left : left + size]
        patch[...] = rng.integers(0, 256, patch.shape, dtype=np.uint8)
    layout = int(rng.integers(0, 3))
    if layout == 1:
        image = image[::-1]
    elif layout == 2:
        image = np.transpose(image, (1, 0, 2))
    pixels_per_block = int(rng.choice([1, 2, 3, 4, 8]))
    blocks_per_block = int(rng.choice([2, 3, 4]))
    threshold = float(rng.choice([0.0, 0.02, 0.1, 0.3]))
    return image, (pixels_per_block, blocks_per_block, threshold)


@pytest.mark.parametrize("seed", range(12))
def test_shared_builds_and_renders_equal_one_thread(seed):
    image, parameters = large_image(seed)
    alone = native.build(image, *parameters, threads=1)
    data = native.to_bytes(alone)
    canvas = native.render(alone, threads=1)
    if parameters[2] == 0.0 and image.shape[2] == 1:
        # One channel at threshold 0: every pixel comes back.
        side = alone.resolution()
        top, left = (side - image.shape[0]) // 2, (side - image.shape[1]) // 2
        assert np.array_equal(canvas[top : top + image.shape[0], left : left + image.shape[1]], image)
    assert native.to_bytes(tavok.bim(image, *parameters)) == data
    assert np.array_equal(alone.to_numpy(), canvas)
    for threads in THREAD_COUNTS:
        assert native.to_bytes(native.build(image, *parameters, threads=threads)) == data
        assert np.array_equal(native.render(alone, threads=threads), canvas)


def test_a_render_drawn_in_strips_and_a_file_read_in_pieces_equal_one_thread(tmp_path):
    # A canvas of 4096 x 4096 x 2 bytes is drawn strip by strip, and its file is large enough
    # to be read by several threads. Both channels are equal, so at threshold 0 every pixel
    # comes back.
    image, _ = large_image(3)
    image = np.repeat(np.resize(image[:, :, :1], (2100, 2100, 1)), 2, axis=2)
    tree = native.build(image, 4, 2, 0.0, threads=1)
    assert tree.resolution() == 4096
    canvas = native.render(tree, threads=1)
    assert np.array_equal(canvas[998:3098, 998:3098], image)
    data = native.to_bytes(tree)
    for threads in THREAD_COUNTS:
        assert np.array_equal(native.render(tree, threads=threads), canvas)
        native.save(tree, str(tmp_path / "tree.bim"), threads=threads)
        assert (tmp_path / "tree.bim").read_bytes() == data
        assert native.to_bytes(native.load(str(tmp_path / "tree.bim"), threads=threads)) == data


@pytest.mark.parametrize("seed", range(6))
def test_shared_saves_and_loads_equal_one_thread(tmp_path, seed):
    image, parameters = large_image(100 + seed)
    tree = tavok.bim(image, *parameters)
    native.save(tree, str(tmp_path / "alone.bim"), threads=1)
    data = (tmp_path / "alone.bim").read_bytes()
    assert data == native.to_bytes(tree)
    for threads in THREAD_COUNTS:
        path = tmp_path / f"shared-{threads}.bim"
        native.save(tree, str(path), threads=threads)
        assert path.read_bytes() == data
        assert native.to_bytes(native.load(str(path), threads=threads)) == data
    tree.save(str(tmp_path / "module.bim"))
    assert (tmp_path / "module.bim").read_bytes() == data
    assert native.to_bytes(tavok.load(str(tmp_path / "module.bim"))) == data


def load_outcome(path, threads):
    """The tree's bytes, or the type and message of the error loading raises."""
    try:
        return native.to_bytes(native.load(str(path), threads=threads))
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("seed", range(4))
def test_damaged_files_load_as_with_one_thread(tmp_path, seed):
    image, parameters = large_image(200 + seed)
    data = native.to_bytes(tavok.bim(image, *parameters))
    rng = np.random.default_rng(seed)
    path = tmp_path / "damaged.bim"
    refused = 0
    for _ in range(16):
        damaged = bytearray(data)
        offset = int(rng.integers(16, len(data)))
        if rng.integers(0, 4) == 0:
            damaged = damaged[:offset]
        else:
            damaged[offset] = int(rng.choice(list(b"IBCEX\x00")))
        path.write_bytes(bytes(damaged))
        alone = load_outcome(path, 1)
        refused += isinstance(alone, tuple)
        for threads in THREAD_COUNTS:
            assert load_outcome(path, threads) == alone
    assert refused > 0


def test_many_python_threads_at_once_give_the_one_thread_results(tmp_path):
    """Threads build, render, save and load at once, and share trees, through both modules."""
    cases = [large_image(300 + seed) for seed in range(4)]
    expected = []
    for image, parameters in cases:
        tree = native.build(image, *parameters, threads=1)
        expected.append((native.to_bytes(tree), native.render(tree, threads=1)))
    shared = [tavok.bim(image, *parameters) for image, parameters in cases]
    failures = []

    def work(worker):
        for turn in range(3):
            index = (worker + turn) % len(cases)
            image, parameters = cases[index]
            data, canvas = expected[index]
            if worker % 2:
                tree = tavok.bim(image, *parameters)
            else:
                tree = native.build(image, *parameters, threads=1 + worker % 3)
            if native.to_bytes(tree) != data:
                failures.append((worker, turn, "build"))
            if not np.array_equal(shared[index].to_numpy(), canvas):
                failures.append((worker, turn, "render"))
            path = tmp_path / f"{worker}-{turn}.bim"
            shared[index].save(str(path))
            if path.read_bytes() != data:
                failures.append((worker, turn, "save"))
            loaded = tavok.load(str(path)) if worker % 2 else native.load(str(path), threads=2)
            if not np.array_equal(native.render(loaded, threads=worker % 3), canvas):
                failures.append((worker, turn, "load"))

    threads = [threading.Thread(target=work, args=(worker,)) for worker in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_a_lazily_read_file_read_ahead_and_from_many_threads_gives_the_loaded_tree(tmp_path):
    """Above 4 MiB the index pass reads the next buffer on a thread of its own; windows and
    overviews of one open file from several Python threads at once equal the loaded tree's."""
    tavok_tools = pytest.importorskip("tavok_tools")
    image = np.random.default_rng(8).integers(0, 256, (1400, 1300, 3), dtype=np.uint8)
    tree = tavok.bim(image, 4, 2, 0.0)
    path = tmp_path / "large.bim"
    tree.save(str(path))
    block_file = tavok_tools.open_block_file(str(path))
    assert block_file.tree_stats() == native.tree_stats(tree)
    windows = [
        (int(top), int(left), 300, 200) for top, left in np.random.default_rng(9).integers(0, 1700, (8, 2))
    ]
    results = {}

    def read(index):
        results[index] = block_file.window(*windows[index]), block_file.overview(64, index % 4, 0, 1, 32)

    threads = [threading.Thread(target=read, args=(index,)) for index in range(len(windows))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    canvas = tree.to_numpy().astype(np.uint64)
    for index in range(len(windows)):
        window, overview = results[index]
        assert np.array_equal(window, native.render_window(tree, *windows[index]))
        band = canvas[64 * (index % 4) : 64 * (index % 4 + 1)].reshape(64, 32, 64, 3).sum(axis=(0, 2))
        assert np.array_equal(overview[0], ((2 * band + 4096) // 8192).astype(np.uint8))


@pytest.mark.parametrize("call", ["build", "render", "save", "load"])
def test_threads_beyond_the_cpus_of_the_affinity_mask_are_not_started(tmp_path, call):
    """On one CPU, asking for 64 threads starts none: a watcher counts the process's threads."""
    path = str(tmp_path / "tree.bim")
    result = run_python(f"""
        import os, threading, numpy as np
        from tavok_tools import _native as native
        os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
        image = np.random.default_rng(0).integers(0, 256, (2000, 2000, 3), dtype=np.uint8)
        tree = native.build(image, 2, 4, 0.0, threads=1)
        native.save(tree, {path!r}, threads=1)
        calls = {{
            "build": lambda: native.build(image, 2, 4, 0.0, threads=64),
            "render": lambda: native.render(tree, threads=64),
            "save": lambda: native.save(tree, {path!r}, threads=64),
            "load": lambda: native.load({path!r}, threads=64),
        }}
        count = lambda: len(os.listdir("/proc/self/task"))
        most, done = [0], threading.Event()
        def watch():
            while not done.is_set():
                most[0] = max(most[0], count())
        watcher = threading.Thread(target=watch)
        watcher.start()
        before = count()
        calls[{call!r}]()
        done.set()
        watcher.join()
        print(most[0] - before)
    """)
    assert result.stdout == "0\n", result.stdout + result.stderr


def test_helpers_left_between_calls_sleep_and_end_when_the_process_forks():
    """Helpers wait for the next call, spinning for a moment and then asleep: a fork right after
    a call finds them ended, the child shares its own calls out, and helpers waiting between
    calls take no CPU time."""
    result = run_python(
        """
        import os, time, numpy as np, tavok
        count = lambda: len(os.listdir("/proc/self/task"))
        image = np.random.default_rng(0).integers(0, 256, (2048, 2048, 3), dtype=np.uint8)
        canvas = tavok.bim(image, 4, 2, 0.0).to_numpy()
        after_call = count()
        child = os.fork()
        if child == 0:
            os._exit(0 if np.array_equal(tavok.bim(image, 4, 2, 0.0).to_numpy(), canvas) else 1)
        helpers_ended = after_call - count()
        _, status = os.waitpid(child, 0)
        tavok.bim(image, 4, 2, 0.0).to_numpy()
        cpu = time.process_time()
        time.sleep(0.3)
        print((helpers_ended > 0) == (len(os.sched_getaffinity(0)) > 1), status, time.process_time() - cpu < 0.1)
    """,
        env={**os.environ, "OPENBLAS_NUM_THREADS": "1"},  # its threads would end at the fork too
    )
    assert result.stdout == "True 0 True\n", result.stdout + result.stderr
