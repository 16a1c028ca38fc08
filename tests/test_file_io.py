"""How bytes move between files and trees: replacing files safely, pipes and devices, memory."""

import os
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import numpy as np
import pytest
from block_files import WORKED_EXAMPLE, header, zero_tree
from child_signals import ctrl_c_by_default
from memory_limits import UNDER_ASAN, capped_environment
from test_block_file import REFUSED

import tavok

OLD = WORKED_EXAMPLE


def run_python(code, timeout=60, **kwargs):
    """Runs code in a fresh interpreter (limits set there stay there); returns the result."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


def noise_tree(side=300):
    return tavok.bim(np.random.default_rng(1).integers(0, 256, (side, side, 3), dtype=np.uint8), 2)


def saved_bytes(tmp_path, tree):
    path = tmp_path / "reference.bin"
    tree.save(str(path))
    data = path.read_bytes()
    path.unlink()
    return data


# --- save ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("through_link", [False, True], ids=["file", "symlink"])
def test_save_replaces_a_file_keeping_its_permissions(tmp_path, through_link):
    target = tmp_path / "tree.bin"
    target.write_bytes(OLD)
    target.chmod(0o640)
    path = tmp_path / "link.bin" if through_link else target
    if through_link:
        path.symlink_to(target.name)
    tavok.zeros(4, 4, 1, 2).save(str(path))
    assert target.read_bytes() == zero_tree(4, 1, 2, 2)
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert path.is_symlink() == through_link
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({target.name, path.name})


@pytest.mark.skipif(not os.access("/dev/shm", os.W_OK), reason="no file system in memory here")
def test_save_into_a_file_system_in_memory_writes_the_same_bytes(tmp_path):
    tree = noise_tree(1024)  # megabytes: written in several pieces
    with tempfile.TemporaryDirectory(dir="/dev/shm") as memory:
        path = os.path.join(memory, "tree.bin")
        with open(path, "wb") as old:
            old.write(OLD)
        tree.save(path)
        with open(path, "rb") as saved:
            assert saved.read() == saved_bytes(tmp_path, tree)
        assert os.listdir(memory) == ["tree.bin"]


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_a_large_file_replaced_is_freed_aside_without_keeping_a_descriptor(tmp_path):
    path = tmp_path / "tree.bin"
    noise_tree(2048).save(str(path))
    assert path.stat().st_size > 8 << 20  # large enough to be freed on another thread
    before = sorted(os.listdir("/proc/self/fd"))
    tavok.zeros(4, 4, 1, 2).save(str(path))
    assert path.read_bytes() == zero_tree(4, 1, 2, 2)
    deadline = time.monotonic() + 10
    while sorted(os.listdir("/proc/self/fd")) != before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sorted(os.listdir("/proc/self/fd")) == before


def test_save_through_a_dangling_symlink_creates_its_target(tmp_path):
    link = tmp_path / "link.bin"
    link.symlink_to("target.bin")
    tavok.zeros(4, 4, 1, 2).save(str(link))
    assert link.is_symlink()
    assert (tmp_path / "target.bin").read_bytes() == zero_tree(4, 1, 2, 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.bin", "target.bin"]


def test_save_makes_a_new_file_as_open_would(tmp_path):
    path = tmp_path / "new.bin"
    umask = os.umask(0o027)
    try:
        tavok.zeros(4, 4, 1, 2).save(str(path))
    finally:
        os.umask(umask)
    assert path.read_bytes() == zero_tree(4, 1, 2, 2)
    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["new.bin"]


@pytest.mark.parametrize("kind", ["existing file", "through symlink", "new file", "longest name"])
def test_failed_save_leaves_the_old_file_and_no_fragment(tmp_path, kind):
    # A name of 255 bytes leaves no room for anything added to it in a temporary name.
    target = tmp_path / ("t" * 251 + ".bin" if kind == "longest name" else "tree.bin")
    path = target
    if kind != "new file":
        target.write_bytes(OLD)
    if kind == "through symlink":
        path = tmp_path / "link.bin"
        path.symlink_to(target.name)
    before = sorted(p.name for p in tmp_path.iterdir())
    # A file size limit stands in for a full disk: writes past it fail with EFBIG.
    result = run_python(f"""
        import resource, signal, numpy as np, tavok
        tree = tavok.bim(np.random.default_rng(1).integers(0, 256, (300, 300, 3), dtype=np.uint8), 2)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        try:
            tree.save({str(path)!r})
        except RuntimeError as error:
            print(error)
    """)
    assert result.stdout == f"Error writing file {path}: File too large\n", result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    if kind != "new file":
        assert target.read_bytes() == OLD


def test_save_to_a_fifo_writes_in_place(tmp_path):
    tree = noise_tree(100)
    expected = saved_bytes(tmp_path, tree)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    tree.save(str(fifo))
    reader.join()
    assert received == [expected]
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert [p.name for p in tmp_path.iterdir()] == ["pipe"]


# --- load from pipes and devices ----------------------------------------------------------------


def feed_fifo(fifo, data, piece=1000, hold_open=None):
    """Writes data into the FIFO from a thread in small pieces; keeps it open until hold_open is set."""

    def write():
        try:
            with open(fifo, "wb", buffering=0) as out:
                for start in range(0, len(data), piece):
                    out.write(data[start : start + piece])
                if hold_open is not None:
                    hold_open.wait(30)
        except BrokenPipeError:
            pass

    writer = threading.Thread(target=write)
    writer.start()
    return writer


def test_fifo_loads_like_a_file(tmp_path):
    data = saved_bytes(tmp_path, noise_tree())
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = feed_fifo(fifo, data)
    tree = tavok.load(str(fifo))
    writer.join()
    (tmp_path / "copy.bin").write_bytes(data)
    np.testing.assert_array_equal(tree.to_numpy(), tavok.load(str(tmp_path / "copy.bin")).to_numpy())
    assert saved_bytes(tmp_path, tree) == data


@pytest.mark.parametrize("data", [d for _, d, _ in REFUSED], ids=[n for n, _, _ in REFUSED])
def test_damaged_streams_are_refused(tmp_path, data):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = feed_fifo(fifo, data, piece=3)
    with pytest.raises(RuntimeError, match=f"^Invalid block file {fifo}: "):
        tavok.load(str(fifo))
    writer.join()


def test_stream_is_refused_at_the_first_impossible_byte(tmp_path):
    """The writer keeps the pipe open: the refusal cannot wait for the end of the input."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    done = threading.Event()
    writer = feed_fifo(fifo, header(4, 1, 2, 2) + b"IX", hold_open=done)
    try:
        with pytest.raises(RuntimeError, match=r"unknown block tag 0x58 at offset 17$"):
            tavok.load(str(fifo))
        assert writer.is_alive()
    finally:
        done.set()
        writer.join()


@pytest.mark.parametrize(
    "device, fault",
    [
        ("/dev/zero", "unknown block tag 0x00 at offset 16"),
        ("/dev/urandom", ""),
    ],
)
def test_endless_devices_are_refused_without_growing(device, fault):
    if not os.path.exists(device):
        pytest.skip(f"needs {device}")
    # With at most 1 GiB to allocate, an unbounded read ends in MemoryError instead.
    result = run_python(
        f"""
        import resource, tavok
        if not {UNDER_ASAN}:
            resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        try:
            tavok.load({device!r})
        except Exception as error:
            print(type(error).__name__, error)
    """,
        env=capped_environment(1024),
    )
    assert result.stdout.startswith(f"RuntimeError Invalid block file {device}: "), (
        result.stdout + result.stderr
    )
    assert fault in result.stdout


@pytest.mark.parametrize("load", ["tavok.load", "tavok_tools._native.load"])
def test_ctrl_c_interrupts_a_fifo_without_writer(tmp_path, load):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(f"""
        import os, sys, tavok, tavok_tools._native
        before = sorted(os.listdir("/proc/self/fd"))
        print("waiting", flush=True)
        try:
            {load}({str(fifo)!r})
        except KeyboardInterrupt:
            print("interrupted", sorted(os.listdir("/proc/self/fd")) == before, flush=True)
    """),
        ],
        stdout=subprocess.PIPE,
        text=True,
        preexec_fn=ctrl_c_by_default,
    )
    with child:  # its pipe is closed whatever happens
        try:
            assert child.stdout.readline() == "waiting\n"
            opened = f"/proc/{child.pid}/fd"
            for _ in range(1000):  # until the load holds the FIFO open and waits for a writer
                if any(os.path.realpath(os.path.join(opened, fd)) == str(fifo) for fd in os.listdir(opened)):
                    break
                threading.Event().wait(0.01)
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=30)
        finally:
            child.kill()
    assert out == "interrupted True\n"


# --- memory -------------------------------------------------------------------------------------


def one_byte_records(depth):
    """A complete quadtree of "E" leaves: every record is one byte."""

    def body(level):
        return b"I" + body(level - 1) * 4 if level else b"E"

    return header(2**depth, 1, 1, 2) + body(depth)


def wide_children_arrays(full_arrays):
    """blocksPerBlock 210: a root whose first children each hold 44,100 one-byte records."""
    children = 210 * 210
    return (
        header(children, 1, 1, 210)
        + b"I"
        + (b"I" + b"E" * children) * full_arrays
        + b"E" * (children - full_arrays)
    )


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer pads and quarantines memory")
def test_a_tree_built_again_reuses_the_memory_of_the_one_dropped():
    # On one thread: with helpers, which of them builds what, and so which of their heaps grows,
    # follows the scheduler, and on a busy machine a second build spread out otherwise than the
    # first faults in helpers' heap pages that have nothing to do with the tree's memory.
    # Transparent huge pages are turned off for the child (prctl PR_SET_THP_DISABLE), so that
    # every fault brings in one 4 KiB page and the counts measure the pages the trees touch.
    result = run_python("""
        import ctypes, resource, numpy as np
        from tavok_tools import _native
        ctypes.CDLL(None).prctl(41, 1, 0, 0, 0)
        faults = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        image = np.random.default_rng(0).integers(0, 256, (2048, 2048, 3), dtype=np.uint8)
        counts = []
        for _ in range(2):
            before = faults()
            tree = _native.build(image, 4, 2, 0.0, threads=1)
            counts.append(faults() - before)
            del tree
        print(*counts)
    """)
    assert result.returncode == 0, result.stderr
    first, again = map(int, result.stdout.split())
    pixel_pages = 2048 * 2048 * 3 // 4096
    # The first build faults the tree's pages in, its pixels and its nodes; built again, the
    # tree takes the pages of the one dropped (seen: 5 % of the first build's faults, on 1 to 15 CPUs).
    assert first > pixel_pages and again < first / 4, (first, again)


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer pads and quarantines memory")
@pytest.mark.parametrize(
    "data", [one_byte_records(10), wide_children_arrays(40)], ids=["one-byte records", "blocks per block 210"]
)
def test_load_memory_stays_within_fifty_times_the_file(tmp_path, data):
    path = tmp_path / "tree.bin"
    path.write_bytes(data)
    result = run_python(f"""
        import tavok
        def resident(field):
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # the peak starts again from here
        before = resident("VmRSS:")
        tree = tavok.load({str(path)!r})
        print(resident("VmHWM:") - before)
    """)
    used = int(result.stdout or 0)
    assert result.returncode == 0, result.stderr
    assert 30 * len(data) < used <= 50 * len(data) + (8 << 20), used / len(data)
