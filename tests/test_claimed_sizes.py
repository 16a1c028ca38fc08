"""Tiny inputs that claim huge images: plans and graphs grow with what is built or read, and what
cannot be planned within the budget is refused at once, in a process whose memory is capped."""

import struct
import sys
import textwrap

import pytest
from console_script import TAVOK
from memory_limits import UNDER_ASAN, run_capped

zarr = pytest.importorskip("zarr")
pytest.importorskip("dask.array")

# Dask's import alone needs more address space than 1 GiB here.
CAP_MEGABYTES = 2048
MOST_RESIDENT_MEGABYTES = 600


def _run_capped(command, cwd):
    return run_capped(command, CAP_MEGABYTES, cwd)


def _python(code, cwd):
    return _run_capped([sys.executable, "-c", textwrap.dedent(code)], cwd)


def _claiming_store(path, shape):
    zarr.open(str(path), mode="w", shape=shape, chunks=(1024, 1024, 3), dtype="uint8")


def _constant_block_file(path, side):
    """21 bytes: a header claiming a canvas of ``side`` and one constant block of three channels."""
    path.write_bytes(struct.pack("<4I", side, 3, 0, 2) + b"C\x01\x02\x03")


HUGE = (10**9, 10**9, 3)


def test_a_store_claiming_a_huge_image_is_refused_before_anything_is_planned(tmp_path):
    _claiming_store(tmp_path / "huge.zarr", HUGE)
    result = _python(
        """
        import zarr
        from tavok_tools import encode_large
        try:
            encode_large(zarr.open("huge.zarr", mode="r"), "huge.bim")
        except ValueError as error:
            print(error)
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert "pixels in pieces of side" in result.stdout and "more than memory_budget of" in result.stdout
    assert not (tmp_path / "huge.bim").exists()


def test_the_command_refuses_a_store_claiming_a_huge_image_in_one_line(tmp_path):
    _claiming_store(tmp_path / "huge.zarr", HUGE)
    result = _run_capped([TAVOK, "encode", "huge.zarr", "huge.bim"], tmp_path)
    assert result.returncode != 0
    assert "whose plan would take about" in result.stderr and "Traceback" not in result.stderr
    assert not (tmp_path / "huge.bim").exists()


@pytest.mark.parametrize("piece_side", [1024, 256])
def test_a_piece_side_whose_plan_does_not_fit_the_budget_is_refused(tmp_path, piece_side):
    _claiming_store(tmp_path / "big.zarr", (10**6, 10**6, 3))
    result = _python(
        f"""
        import zarr
        from tavok_tools import encode_large
        try:
            encode_large(zarr.open("big.zarr", mode="r"), "big.bim", piece_side={piece_side})
        except ValueError as error:
            print(error)
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert f"in pieces of side {piece_side} needs" in result.stdout


@pytest.mark.parametrize("side", [4 << 20, 1 << 31])
def test_dask_arrays_of_a_file_claiming_a_huge_canvas_cost_what_is_computed(tmp_path, side):
    _constant_block_file(tmp_path / "huge.bim", side)
    result = _python(
        """
        import sys
        import tavok_tools
        block_file = tavok_tools.open_block_file("huge.bim")
        array = block_file.to_dask_array(chunks=4096)
        levels = tavok_tools.to_dask_multiscale(block_file, chunks=4096)
        print(array.shape, len(levels), levels[-1].shape)
        print(array[5000:5002, 9000:9001].compute().tolist())
        print(levels[1][7:8, 3:4].compute().tolist())
        import resource
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10, file=sys.stderr)
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    steps = (side // 4096).bit_length()
    assert result.stdout.splitlines() == [
        f"({side}, {side}, 3) {steps} {(side >> (steps - 1),) * 2 + (3,)}",
        "[[[1, 2, 3]], [[1, 2, 3]]]",
        "[[[1, 2, 3]]]",
    ]
    if not UNDER_ASAN:  # its shadow and quarantine take memory of their own
        assert int(result.stderr.split()[-1]) < MOST_RESIDENT_MEGABYTES


def test_more_chunks_a_side_than_a_dask_array_holds_are_refused(tmp_path):
    _constant_block_file(tmp_path / "huge.bim", 1 << 31)
    result = _python(
        """
        import tavok_tools
        try:
            tavok_tools.open_block_file("huge.bim").to_dask_array(chunks=1024)
        except ValueError as error:
            print(error)
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "a canvas of side 2147483648 in chunks of 1024 has 2097152 chunks a side, more than the 1048576 "
        "that a Dask array of a block file may have: give larger chunks\n"
    )
