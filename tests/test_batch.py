"""Batches of images encoded on thread pools and on a Dask cluster, from and to fsspec file systems."""

import csv
import io
import math
import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

dask = pytest.importorskip("dask")
fsspec = pytest.importorskip("fsspec")
distributed = pytest.importorskip("distributed")
Image = pytest.importorskip("PIL.Image")

from memory_limits import run_capped  # noqa: E402

from tavok_cli.main import main  # noqa: E402
from tavok_tools import _native  # noqa: E402
from tavok_tools.batch import encode_batch  # noqa: E402
from tavok_tools.batch.manifest import FIELDS, ManifestRow, format_manifest, parse_manifest, read_manifest  # noqa: E402
from tavok_tools.files.storage import write_atomically  # noqa: E402

PARAMETERS = {"pixels_per_block": 4, "blocks_per_block": 2, "color_threshold": 0.1}

# (name, rows, columns, Pillow mode): sizes that need margins, and each kept channel count.
IMAGES = [
    ("wide", 40, 70, "RGB"),
    ("grey", 33, 33, "L"),
    ("alpha", 50, 28, "RGBA"),
    ("tiny", 3, 5, "LA"),
    ("square", 64, 64, "RGB"),
]


def _picture(rows, columns, mode, seed):
    """Smooth shading with a noisy patch, so that trees get both kinds of leaves."""
    channels = len(Image.new(mode, (1, 1)).getbands())
    y, x = np.mgrid[0:rows, 0:columns]
    rng = np.random.default_rng(seed)
    pixels = np.stack([(x * (k + 2) + y * 3 + seed * 17) % 256 for k in range(channels)], axis=-1)
    pixels[: rows // 3, : columns // 3] = rng.integers(0, 256, (rows // 3, columns // 3, channels))
    pixels = pixels.astype(np.uint8)
    image = Image.fromarray(pixels[:, :, 0] if channels == 1 else pixels)  # the shape tells the mode
    assert image.mode == mode
    return image


def _write_images(folder, names_and_shapes):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for seed, (name, rows, columns, mode) in enumerate(names_and_shapes):
        path = os.path.join(folder, name + ".png")
        _picture(rows, columns, mode, seed).save(path)
        paths.append(path)
    return paths


def _local_run(path, folder):
    """The block file that the plain command writes for one image, as the reference bytes."""
    os.makedirs(folder, exist_ok=True)
    output = os.path.join(folder, os.path.splitext(os.path.basename(path))[0] + ".bim")
    assert main(["encode", "-p", "4", "-b", "2", "-t", "0.1", path, output]) == 0
    with open(output, "rb") as file:
        return file.read()


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """Image files, a damaged one, and the block file of each good one from the plain command."""
    folder = tmp_path_factory.mktemp("images")
    paths = _write_images(str(folder / "in"), IMAGES)
    broken = folder / "in" / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n but nothing after the signature")
    references = {os.path.basename(path): _local_run(path, str(folder / "local")) for path in paths}
    return str(folder / "in"), references


@pytest.fixture(scope="module")
def cluster():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as local_cluster,
        distributed.Client(local_cluster) as client,
    ):
        yield local_cluster, client


def _block_files(fs, folder):
    return {
        os.path.basename(path): fs.cat_file(path)
        for path in fs.ls(folder, detail=False)
        if path.endswith(".bim")
    }


def _psnr_of_block_file(image, block_file):
    """PSNR in plain NumPy of the image against the middle of the block file's rendered canvas."""
    image = image.reshape(image.shape[0], image.shape[1], -1)
    canvas = _native.from_bytes(block_file).to_numpy()
    rows, columns = image.shape[:2]
    top, left = (canvas.shape[0] - rows) // 2, (canvas.shape[1] - columns) // 2
    difference = image.astype(np.float64) - canvas[top : top + rows, left : left + columns]
    mean_square = np.mean(difference**2)
    return math.inf if mean_square == 0 else 10 * math.log10(255**2 / mean_square)


def _check_rows(rows, sources, references):
    """One row per source; good images encoded exactly as the plain command does, the damaged one
    with its error and without a block file."""
    assert sorted(row.source for row in rows) == sorted(sources)
    for row in rows:
        name = os.path.basename(row.source)
        if name == "broken.png":
            assert not row.ok and "broken.png" in row.error
            assert row.file_bytes is None and row.psnr is None
            continue
        assert row.ok, row.error
        image = np.asarray(Image.open(row.source.replace("file://", "")))
        assert (row.height, row.width) == image.shape[:2]
        assert row.channels == (1 if image.ndim == 2 else image.shape[2])
        assert row.file_bytes == len(references[name])
        assert row.psnr == pytest.approx(_psnr_of_block_file(image, references[name]), abs=1e-9)


def test_command_on_cluster_writes_what_the_plain_command_writes(images, cluster, tmp_path, capsys):
    folder, references = images
    local_cluster, _ = cluster
    output = tmp_path / "out"
    status = main(
        [
            "encode",
            "--dask",
            local_cluster.scheduler_address,
            "--no-progress",
            "-o",
            f"file://{output}",
            f"file://{folder}/*.png",
        ]
    )
    assert status == 1  # the damaged image
    captured = capsys.readouterr()
    assert "broken.png" in captured.err
    assert f"manifest: file://{output}/manifest.csv" in captured.out
    rows = read_manifest(str(output / "manifest.csv"))
    _check_rows(
        rows,
        [f"file://{folder}/{name}.png" for name, *_ in IMAGES] + [f"file://{folder}/broken.png"],
        references,
    )
    written = _block_files(fsspec.filesystem("file"), str(output))
    assert written == {name.replace(".png", ".bim"): data for name, data in references.items()}


def test_memory_file_systems_on_a_thread_pool(images):
    folder, references = images
    memory = fsspec.filesystem("memory")
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as file:
            memory.pipe_file(f"/batch-in/{name}", file.read())
    seen = []
    rows = encode_batch(["memory://batch-in/*.png"], "memory://batch-out", progress=seen.append, **PARAMETERS)
    assert sorted(seen, key=lambda row: row.source) == sorted(rows, key=lambda row: row.source)
    assert not [row for row in rows if not row.ok and not row.source.endswith("broken.png")]
    assert _block_files(memory, "/batch-out") == {
        name.replace(".png", ".bim"): data for name, data in references.items()
    }
    assert parse_manifest(memory.cat_file("/batch-out/manifest.csv").decode()) == rows


def test_a_worker_killed_in_the_middle_does_not_stop_the_batch(cluster, tmp_path):
    _, client = cluster
    client.wait_for_workers(2)
    process_of = client.run(os.getpid)
    shapes = [(f"photo{index:02d}", 300, 260 + index, "RGB") for index in range(12)]
    sources = _write_images(str(tmp_path / "in"), shapes)
    references = {os.path.basename(path): _local_run(path, str(tmp_path / "local")) for path in sources}
    killed = []

    def kill_a_busy_worker(row):
        if not killed:
            busy = [worker for worker, keys in client.processing().items() if keys]
            killed.append(busy[0])
            os.kill(process_of[busy[0]], signal.SIGKILL)

    rows = encode_batch(
        sources, str(tmp_path / "out"), executor=client, progress=kill_a_busy_worker, **PARAMETERS
    )
    assert killed and killed[0] not in client.run(os.getpid)
    _check_rows(rows, sources, references)
    # Nothing but complete block files under the final names (a killed write leaves at most a
    # hidden temporary file).
    visible = {name for name in os.listdir(tmp_path / "out") if not name.startswith(".")}
    assert visible == {"manifest.csv"} | {name.replace(".png", ".bim") for name in references}
    assert _block_files(fsspec.filesystem("file"), str(tmp_path / "out")) == {
        name.replace(".png", ".bim"): data for name, data in references.items()
    }


class _Interrupt(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("manifest_kept", [True, False], ids=["manifest-kept", "manifest-lost"])
def test_a_rerun_after_an_interruption_writes_only_what_is_missing(images, tmp_path, manifest_kept):
    folder, references = images
    sources = [os.path.join(folder, name + ".png") for name, *_ in IMAGES]
    output = tmp_path / "out"

    done = []

    def interrupt_after_two(row):
        done.append(row)
        if len(done) == 2:
            raise _Interrupt

    with pytest.raises(_Interrupt):
        encode_batch(sources, str(output), progress=interrupt_after_two, **PARAMETERS)
    assert len(read_manifest(str(output / "manifest.csv"))) == 2
    if not manifest_kept:
        os.remove(output / "manifest.csv")
    # A block file cut short by something else is not taken as done, and what a write killed
    # before its rename left behind goes.
    (output / "square.bim").write_bytes(references["square.png"][:-1])
    (output / f".square.bim.{'0' * 32}.part").write_bytes(references["square.png"][:-5])
    before = {name: os.stat(output / name).st_ino for name in os.listdir(output) if name.endswith(".bim")}
    before.pop("square.bim")
    assert before

    rows = encode_batch(sources, str(output), **PARAMETERS)

    _check_rows(rows, sources, references)
    assert sorted(os.listdir(output)) == sorted(["manifest.csv", *(name + ".bim" for name, *_ in IMAGES)])
    after = {name: os.stat(output / name).st_ino for name in os.listdir(output) if name.endswith(".bim")}
    assert {name: after[name] for name in before} == before
    assert _block_files(fsspec.filesystem("file"), str(output)) == {
        name.replace(".png", ".bim"): data for name, data in references.items()
    }
    assert read_manifest(str(output / "manifest.csv")) == rows


def test_an_output_built_with_other_parameters_is_encoded_again(images, tmp_path):
    folder, references = images
    source = os.path.join(folder, "wide.png")
    encode_batch([source], str(tmp_path), pixels_per_block=8, blocks_per_block=2, color_threshold=0.1)
    os.remove(tmp_path / "manifest.csv")
    [row] = encode_batch([source], str(tmp_path), **PARAMETERS)
    assert row.ok and (tmp_path / "wide.bim").read_bytes() == references["wide.png"]


def _row(**values):
    fields = {
        "source": "s3://b/a.png",
        "output": "s3://b/out/a.bim",
        "width": 3,
        "height": 2,
        "channels": 4,
        "pixels_per_block": 4,
        "blocks_per_block": 2,
        "color_threshold": 0.1,
        "file_bytes": 99,
        "psnr": 41.25,
        "seconds": 0.5,
        "error": "",
    }
    fields.update(values)
    return ManifestRow(**fields)


@pytest.mark.parametrize(
    "row",
    [
        _row(),
        _row(psnr=math.inf),
        _row(source='photos/a, b "quoted".png'),
        _row(
            width=None,
            height=None,
            channels=None,
            file_bytes=None,
            psnr=None,
            error="cannot read: not\nan image",
        ),
    ],
    ids=["plain", "exact", "commas-and-quotes", "failed"],
)
def test_manifest_rows_come_back_as_written(row):
    text = format_manifest([row, row])
    assert text.splitlines()[0] == ",".join(FIELDS)
    assert parse_manifest(text) == [row, row]


@pytest.mark.parametrize("start", ["=", "+", "-", "@", "\t", "\r", "'"])
def test_manifest_text_that_a_spreadsheet_would_run_starts_with_a_quote(start):
    text = start + "HYPERLINK(1)"
    row = _row(source=text, output=text + ".bim", error=text)
    written = format_manifest([row])
    [cells] = csv.DictReader(io.StringIO(written, newline=""))
    assert [cells["source"], cells["output"], cells["error"]] == ["'" + text, "'" + text + ".bim", "'" + text]
    assert parse_manifest(written) == [row]


@pytest.mark.parametrize("field, value", [("width", -5), ("height", -1), ("channels", 0), ("width", 0)])
def test_a_row_of_no_size_is_refused_naming_the_manifest_the_row_and_the_field(field, value):
    text = format_manifest([_row(source="one.png"), _row(source="two.png", **{field: value})])
    with pytest.raises(ValueError) as refused:
        parse_manifest(text, "out/manifest.csv")
    assert (
        str(refused.value) == f"out/manifest.csv, line 3 (two.png): {field} must be at least 1, not {value}"
    )


def test_a_file_with_another_header_is_not_a_manifest():
    with pytest.raises(ValueError, match="not a manifest"):
        parse_manifest("source,output\na,b\n", "x.csv")


def _write_part_then_fail(fs, monkeypatch):
    write = fs.pipe_file
    monkeypatch.setattr(fs, "pipe_file", lambda path, data: (write(path, data[:3]), _fail()))


def _fail(*args, **kwargs):
    raise InterruptedError("stopped here")


@pytest.mark.parametrize(
    "break_write",
    [_write_part_then_fail, lambda fs, monkeypatch: monkeypatch.setattr(fs, "mv", _fail)],
    ids=["while-writing", "while-renaming"],
)
def test_a_failed_write_leaves_the_earlier_file_and_nothing_else(tmp_path, monkeypatch, break_write):
    fs = fsspec.filesystem("file")
    path = str(tmp_path / "a.bim")
    fs.pipe_file(path, b"earlier")
    break_write(fs, monkeypatch)
    with pytest.raises(InterruptedError):
        write_atomically(fs, path, b"new content")
    monkeypatch.undo()
    assert os.listdir(tmp_path) == ["a.bim"]
    assert fs.cat_file(path) == b"earlier"


@pytest.mark.parametrize(
    "inputs, error, message",
    [
        (["memory://nothing-here/*.png"], FileNotFoundError, "no file matches"),
        (["memory://x/a.png", "memory://y/a.jpg"], ValueError, "would both be written to"),
    ],
)
def test_batches_that_cannot_start(tmp_path, inputs, error, message):
    with pytest.raises(error, match=message):
        encode_batch(inputs, str(tmp_path), **PARAMETERS)


@pytest.mark.parametrize("name", ["k1.bim::z.png", "x::y.png"])
@pytest.mark.parametrize("output", ["memory://colons-{index}", "file://{tmp}/out"], ids=["memory", "file"])
def test_a_name_that_a_url_would_read_as_another_file_is_refused(tmp_path, name, output):
    sources = _write_images(str(tmp_path / "in"), [("k1", 8, 8, "L")])
    _picture(9, 9, "L", 1).save(tmp_path / "in" / name)
    output = output.format(index=len(name), tmp=tmp_path)
    with pytest.raises(ValueError, match=f"^{tmp_path / 'in' / name}: .*rename it"):
        encode_batch([*sources, str(tmp_path / "in" / name)], output, **PARAMETERS)
    fs, root = fsspec.core.url_to_fs(output)
    assert not fs.exists(root)


@pytest.mark.parametrize("folder", ["{tmp}/in", "memory://literal-in"], ids=["local", "memory"])
def test_an_existing_name_with_glob_characters_is_that_file(tmp_path, folder):
    folder = folder.format(tmp=tmp_path)
    fs, root = fsspec.core.url_to_fs(folder)
    fs.makedirs(root, exist_ok=True)
    for name, side in [("[1].png", 12), ("1.png", 7)]:
        with fs.open(f"{root}/{name}", "wb") as file:
            _picture(side, side, "L", side).save(file, format="PNG")
    [row] = encode_batch([f"{folder}/[1].png"], str(tmp_path / "out"), **PARAMETERS)
    assert (row.source, row.width) == (f"{folder}/[1].png", 12)
    assert sorted(os.listdir(tmp_path / "out")) == ["[1].bim", "manifest.csv"]


@pytest.mark.parametrize("kind", ["fifo", "link to /dev/zero"])
def test_a_rerun_reads_an_earlier_output_only_when_it_is_a_regular_file(images, tmp_path, kind):
    """Neither waits for a writer nor reads without end, and what is there is not replaced: the
    job reports that its output is not a regular file."""
    folder, _ = images
    output = tmp_path / "out"
    output.mkdir()
    if kind == "fifo":
        os.mkfifo(output / "wide.bim")
    else:
        (output / "wide.bim").symlink_to("/dev/zero")
    kind_before = os.lstat(output / "wide.bim").st_mode
    script = (
        "from tavok_tools.batch import encode_batch\n"
        f"[row] = encode_batch([{os.path.join(folder, 'wide.png')!r}], {str(output)!r}, **{PARAMETERS!r})\n"
        "print(row.error)\n"
    )
    result = run_capped([sys.executable, "-c", script], 1024)
    assert result.returncode == 0, result.stderr
    assert "wide.bim is not a regular file" in result.stdout
    assert os.lstat(output / "wide.bim").st_mode == kind_before


def test_an_executor_of_another_kind_is_refused(images, tmp_path):
    folder, _ = images
    with pytest.raises(TypeError, match=r"concurrent\.futures\.Executor or a dask\.distributed\.Client"):
        encode_batch(
            [os.path.join(folder, "wide.png")], str(tmp_path), executor=threading.Thread(), **PARAMETERS
        )


def test_the_package_and_the_plain_command_need_neither_dask_nor_fsspec(images, tmp_path):
    folder, references = images
    output = tmp_path / "wide.bim"
    good = [os.path.join(folder, name) for name in references]
    script = (
        "import sys\n"
        "for name in ('dask', 'distributed', 'fsspec'):\n"
        "    sys.modules[name] = None  # any import of them fails\n"
        "import tavok_tools.batch, tavok_tools.batch.manifest\n"
        "from tavok_cli.main import main\n"
        f"assert main(['encode', {os.path.join(folder, 'wide.png')!r}, {str(output)!r}]) == 0\n"
        f"sys.exit(main(['encode', '--no-progress', '-j', '2', '-o', {str(tmp_path / 'out')!r}, *{good!r}]))\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, capture_output=True)
    assert output.read_bytes() == references["wide.png"]
    assert _block_files(fsspec.filesystem("file"), str(tmp_path / "out")) == {
        name.replace(".png", ".bim"): data for name, data in references.items()
    }
    assert [row.source for row in read_manifest(str(tmp_path / "out" / "manifest.csv"))] == good


@pytest.mark.parametrize(
    "arguments, status, message",
    [
        (
            ["--dask", "tcp://127.0.0.1:9", "-o", "{out}", "{image}"],
            1,
            "cannot reach the Dask scheduler at tcp://127.0.0.1:9",
        ),
        # IMAGE OUT with --dask streams the image on the cluster, which must be reached first.
        (
            ["--dask", "tcp://127.0.0.1:9", "{image}", "{out}/a.bim"],
            1,
            "cannot reach the Dask scheduler at tcp://127.0.0.1:9",
        ),
        (
            ["--dask", "tcp://127.0.0.1:9", "{image}", "{image}", "{out}/a.bim"],
            2,
            "several images with --output-dir DIR",
        ),
        (
            ["-o", "memory://cli-out", "--map", "{out}/map.png", "{image}"],
            2,
            "--map works with a single IMAGE and OUT",
        ),
        (
            ["-o", "{out}", "memory://cli-nothing/*.png"],
            1,
            "no file matches memory://cli-nothing/*.png",
        ),
    ],
    ids=["unreachable-scheduler", "image-out-unreachable", "no-output-folder", "map", "empty-glob"],
)
def test_batches_the_command_refuses(images, tmp_path, capsys, arguments, status, message):
    folder, _ = images
    filled = [
        argument.format(out=tmp_path / "out", image=os.path.join(folder, "wide.png"))
        for argument in arguments
    ]
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        assert main(["encode", *filled]) == status
    error = capsys.readouterr().err
    assert message in error and "Traceback" not in error
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("replaced_by", ["rename", "rewrite"])
def test_a_rerun_encodes_a_source_replaced_by_another_image_of_its_size(tmp_path, replaced_by):
    import tavok_tools

    folder = tmp_path / "in"
    folder.mkdir()
    first, second = (_picture(40, 60, "RGB", seed) for seed in (1, 2))
    first.save(folder / "a.png")
    settings = {**PARAMETERS, "exact": True}
    encode_batch([str(folder / "a.png")], str(tmp_path / "out"), **settings)
    if replaced_by == "rename":
        # Made before the first run's output and moved in place: its modification time is older.
        second.save(tmp_path / "other.png")
        os.utime(tmp_path / "other.png", (1, 1))
        os.replace(tmp_path / "other.png", folder / "a.png")
    else:
        second.save(folder / "a.png")
    reports = []
    [row] = encode_batch([str(folder / "a.png")], str(tmp_path / "out"), reports=reports.append, **settings)
    assert row.ok and not reports[0].kept and row.psnr == math.inf
    tree = tavok_tools.load(row.output)
    np.testing.assert_array_equal(tavok_tools.decode(tree, rows=40, columns=60), np.asarray(second))
