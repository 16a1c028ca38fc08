"""The command's pure-Python block file reader agrees with the module's C++ reader on every file of
the shared corpus: the same refusals with the same words, and for the files both accept, the
records it lists paint the canvas that the module renders."""

import numpy as np
import pytest
from block_files import accepted_files, refused_files

import tavok

blockfile = pytest.importorskip(
    "tavok_cli.blockfile", reason="the command has no block file reader of its own"
)

ACCEPTED = accepted_files()
REFUSED = refused_files()


def paint(data, name):
    """The canvas drawn from the records alone: payloads follow each other in record order."""
    resolution, channels = blockfile.read_header(data, name)[:2]
    canvas = np.zeros((resolution, resolution, channels), np.uint8)
    position = blockfile.HEADER_BYTES
    for record in blockfile.records(data, name):
        payload = np.frombuffer(data, np.uint8, record.size - 1, position + 1)
        square = canvas[record.row : record.row + record.side, record.column : record.column + record.side]
        if record.kind == blockfile.PIXEL:
            square[...] = payload.reshape(record.side, record.side, channels)
        elif record.kind == blockfile.CONSTANT:
            square[...] = payload
        position += record.size
    return canvas


@pytest.mark.parametrize("data", [data for _, data, _ in REFUSED], ids=[name for name, _, _ in REFUSED])
def test_both_readers_refuse_with_the_same_message(tmp_path, data):
    path = tmp_path / "refused.bim"
    path.write_bytes(data)
    with pytest.raises(RuntimeError) as native:
        tavok.load(str(path))
    with pytest.raises(blockfile.BlockFileError) as python:
        list(blockfile.records(data, str(path)))
    assert str(python.value) == str(native.value)


@pytest.mark.parametrize("data", [data for _, data in ACCEPTED], ids=[name for name, _ in ACCEPTED])
def test_records_paint_the_canvas_the_module_renders(tmp_path, data):
    path = tmp_path / "accepted.bim"
    path.write_bytes(data)
    tree = tavok.load(str(path))
    header = blockfile.read_header(data, str(path))
    assert (header.resolution, header.pixels_per_block, header.blocks_per_block) == (
        tree.resolution(),
        tree.pixels_per_block(),
        tree.blocks_per_block(),
    )
    np.testing.assert_array_equal(paint(data, str(path)), tree.to_numpy())
