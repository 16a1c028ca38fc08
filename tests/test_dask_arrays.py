"""Block files as lazy Dask arrays: chunks are windows or overviews read on demand, equal to the
loaded tree's canvas and to the NumPy means of its squares, and the graph travels by file name."""

import pickle

import numpy as np
import pytest

import tavok
import tavok_tools

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")


def box_means(canvas, step):
    """The mean of each step x step square (cut at the canvas's edges), rounded half up."""
    side = canvas.shape[0]
    edges = np.arange(0, side, step)
    sums = np.add.reduceat(np.add.reduceat(canvas.astype(np.uint64), edges, axis=0), edges, axis=1)
    extents = (np.minimum(edges + step, side) - edges).astype(np.uint64)
    counts = (extents[:, None] * extents[None, :])[:, :, None]
    return ((2 * sums + counts) // (2 * counts)).astype(np.uint8)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    rng = np.random.default_rng(3)
    image = rng.integers(0, 256, (70, 90, 3), dtype=np.uint8)
    image[10:50, 20:60] = (12, 34, 56)
    tree = tavok.bim(image, 2, 3, 0.1)  # a canvas of 162
    path = tmp_path_factory.mktemp("dask") / "tree.bim"
    tree.save(str(path))
    return tree, path


CASES = [(chunks, step) for chunks in [64, 50, (40, 70), 1000] for step in [1, 2, 3, 7]]
# Explicit sizes, which must add up to the side (162 at step 1).
CASES.append((((100, 62), (1, 161)), 1))


@pytest.mark.parametrize("chunks, step", CASES)
def test_the_dask_array_equals_the_canvas_and_its_overviews(saved, chunks, step):
    tree, path = saved
    array = tavok_tools.to_dask_array(
        tavok_tools.open_block_file(str(path), max_index_bytes=2000), chunks, step
    )
    expected = box_means(tree.to_numpy(), step)
    assert array.shape == expected.shape and array.dtype == np.uint8
    assert len(array.chunks[2]) == 1
    assert np.array_equal(array.compute(scheduler="threads"), expected)
    # One chunk alone is a window of the same.
    assert np.array_equal(array[5:9, 11:13].compute(scheduler="sync"), expected[5:9, 11:13])


def test_the_multiscale_levels_halve_down_to_one_chunk(saved):
    tree, path = saved
    levels = tavok_tools.to_dask_multiscale(tavok_tools.open_block_file(str(path)), chunks=32)
    assert [level.shape[0] for level in levels] == [162, 81, 41, 21]
    for power, level in enumerate(levels):
        assert np.array_equal(level.compute(scheduler="threads"), box_means(tree.to_numpy(), 2**power))
    with pytest.raises(ValueError):
        tavok_tools.to_dask_multiscale(tavok_tools.open_block_file(str(path)), chunks=0)


def test_the_graph_holds_the_file_by_name_and_computes_in_other_processes(saved):
    tree, path = saved
    array = tavok_tools.open_block_file(str(path)).to_dask_array(chunks=81)
    # The whole graph pickles to less than one chunk of the file: it names the file.
    assert len(pickle.dumps(dict(array.__dask_graph__()))) < 4000 < path.stat().st_size
    assert np.array_equal(array.compute(scheduler="processes", num_workers=2), tree.to_numpy())


def test_arrays_of_one_file_opened_alike_share_their_names(saved):
    _, path = saved
    first = tavok_tools.to_dask_array(tavok_tools.open_block_file(str(path)), 64)
    second = tavok_tools.to_dask_array(tavok_tools.open_block_file(str(path)), 64)
    other = tavok_tools.to_dask_array(tavok_tools.open_block_file(str(path)), 64, step=2)
    assert first.name == second.name != other.name
