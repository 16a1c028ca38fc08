"""The module's surface: names, docstrings, signatures, argument conversion."""

import decimal
import importlib.metadata
import subprocess
import sys

import numpy as np
import pytest

import tavok

INIT_SIGNATURE = (
    "__init__(self: tavok.bim, arr: numpy.ndarray[numpy.uint8], pixels_per_block: int, "
    "blocks_per_block: int = 2, color_threshold: float = 0.0) -> None"
)

DOCS = [
    (
        tavok.bim.__init__,
        (
            INIT_SIGNATURE,
            "Create a BlockImage from numpy array with specified pixels per block, blocks per block "
            "and optional color threshold",
        ),
    ),
    (tavok.bim.save, ("save(self: tavok.bim, filename: str) -> None", "Save the BlockImage to a file")),
    (
        tavok.bim.to_numpy,
        (
            "to_numpy(self: tavok.bim) -> numpy.ndarray[numpy.uint8]",
            "Convert the BlockImage to a numpy array",
        ),
    ),
    (tavok.bim.resolution, ("resolution(self: tavok.bim) -> int", "Get the BlockImage resolution")),
    (tavok.bim.pixels_per_block, ("pixels_per_block(self: tavok.bim) -> int", "Get pixels count per block")),
    (tavok.bim.blocks_per_block, ("blocks_per_block(self: tavok.bim) -> int", "Get blocks count per block")),
    (tavok.load, ("load(filename: str) -> tavok.bim", "Load a BlockImage from a file")),
    (
        tavok.zeros,
        (
            "zeros(width: int, height: int, channels: int, pixelsPerBlock: int, blocksPerBlock: int = 2) "
            "-> tavok.bim",
            "Create a new BlockImage filled zeros with specified width, height, channels, and pixels per block",
        ),
    ),
]


def test_module_attributes():
    assert tavok.__doc__ == "Block image processing library"
    assert tavok.__version__ == "1.0.0" == importlib.metadata.version("tavok")
    assert {name for name in vars(tavok) if not name.startswith("__")} == {"bim", "load", "zeros"}
    assert tavok.bim.__module__ == "tavok"
    assert tavok.bim.__doc__ is None
    assert hasattr(tavok, "PyInit_tavok") is False


def test_class_attributes():
    own = set(vars(tavok.bim)) - {"__doc__", "__module__", "__dict__", "__weakref__"}
    assert own == {
        "__init__",
        "save",
        "to_numpy",
        "resolution",
        "pixels_per_block",
        "blocks_per_block",
        "_pybind11_conduit_v1_",
    }
    assert not hasattr(tavok.bim, "zeros") and not hasattr(tavok.bim, "load")


@pytest.mark.parametrize("function, doc", DOCS, ids=[f.__name__ for f, _ in DOCS])
def test_docstrings_render_signature_then_text(function, doc):
    signature, text = doc
    assert function.__doc__ == f"{signature}\n\n{text}\n"


def test_instances_take_no_new_attributes():
    image = tavok.zeros(4, 4, 1, 2)
    with pytest.raises(AttributeError):
        image.anything = 1


def test_subclass_must_call_base_init():
    class Sub(tavok.bim):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        Sub()

    class Good(tavok.bim):
        pass

    assert Good(np.zeros((2, 2, 1), np.uint8), 2).resolution() == 2


UNINITIALISED_CALLS = [
    ("save", lambda tree, tmp_path: tree.save(str(tmp_path / "x.bin"))),
    ("to_numpy", lambda tree, tmp_path: tree.to_numpy()),
    ("resolution", lambda tree, tmp_path: tree.resolution()),
    ("pixels_per_block", lambda tree, tmp_path: tree.pixels_per_block()),
    ("blocks_per_block", lambda tree, tmp_path: tree.blocks_per_block()),
]


@pytest.mark.parametrize("cls", [tavok.bim, type("Sub", (tavok.bim,), {})], ids=["bim", "subclass"])
@pytest.mark.parametrize("name, call", UNINITIALISED_CALLS, ids=[name for name, _ in UNINITIALISED_CALLS])
def test_methods_refuse_an_instance_that_was_never_initialised(tmp_path, cls, name, call):
    tree = cls.__new__(cls)
    with pytest.raises(
        TypeError, match=r"^tavok\.bim object is not initialised: its __init__ was never called$"
    ):
        call(tree, tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_uninitialised_instance_can_still_be_initialised():
    tree = tavok.bim.__new__(tavok.bim)
    tree.__init__(np.arange(16, dtype=np.uint8).reshape(4, 4, 1), 2)
    assert (tree.resolution(), tree.pixels_per_block(), tree.blocks_per_block()) == (4, 2, 2)


def test_wrong_constructor_call_lists_the_constructor_form():
    with pytest.raises(TypeError) as error:
        tavok.bim()
    message = str(error.value)
    assert message.startswith("__init__(): incompatible constructor arguments.")
    assert (
        "tavok.bim(arr: numpy.ndarray[numpy.uint8], pixels_per_block: int, blocks_per_block: int = 2, "
        "color_threshold: float = 0.0)"
    ) in message
    assert message.endswith("\nInvoked with: ")


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, 1),
        (4294967295, 4294967295),
        (np.int64(3), 3),
        (np.uint8(7), 7),
        (np.float32(2.9), 2),
        (decimal.Decimal("5.7"), 5),
    ],
)
def test_unsigned_arguments_accept_numbers(value, expected):
    assert tavok.zeros(0, 0, 0, value, 2).pixels_per_block() == expected


@pytest.mark.parametrize("value", [-1, 4294967296, 2.0, np.float64(2.0), "2", None, [2]])
def test_unsigned_arguments_refuse_the_rest(value):
    with pytest.raises(TypeError):
        tavok.zeros(4, 4, 1, value)
    with pytest.raises(TypeError):
        tavok.bim(np.zeros((2, 2, 1), np.uint8), value)


def test_keywords_follow_each_functions_own_names():
    by_position = tavok.zeros(4, 4, 3, 2).to_numpy()
    by_keyword = tavok.zeros(width=4, height=4, channels=3, pixelsPerBlock=2, blocksPerBlock=2).to_numpy()
    np.testing.assert_array_equal(by_position, by_keyword)
    with pytest.raises(TypeError):
        tavok.zeros(4, 4, 3, pixels_per_block=2)
    image = tavok.bim(
        arr=np.zeros((3, 3, 1), np.uint8), pixels_per_block=1, blocks_per_block=3, color_threshold=0
    )
    assert image.resolution() == 3


@pytest.mark.parametrize("threshold", [1, np.float32(0.5), decimal.Decimal("0.5")])
def test_threshold_accepts_numbers(threshold):
    tavok.bim(np.zeros((2, 2, 1), np.uint8), 1, 2, threshold)


@pytest.mark.parametrize("threshold", ["0.5", None, 10**400])
def test_threshold_refuses_non_numbers(threshold):
    with pytest.raises(TypeError):
        tavok.bim(np.zeros((2, 2, 1), np.uint8), 1, 2, threshold)


@pytest.mark.parametrize("name", ["x.bin", b"x.bin", bytearray(b"x.bin")])
def test_filenames_as_str_bytes_or_bytearray(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    tavok.zeros(4, 4, 1, 2).save(name)
    assert tavok.load(name).resolution() == 4


def test_path_objects_are_refused(tmp_path):
    with pytest.raises(TypeError):
        tavok.zeros(4, 4, 1, 2).save(tmp_path / "x.bin")
    with pytest.raises(TypeError):
        tavok.load(tmp_path / "x.bin")


def test_file_names_with_a_null_byte_are_refused(tmp_path):
    # The C library would stop at the NUL and open another file than the one named.
    with pytest.raises(ValueError, match="null byte"):
        tavok.zeros(4, 4, 1, 2).save(str(tmp_path / "a\0b"))
    with pytest.raises(ValueError, match="null byte"):
        tavok.load(str(tmp_path / "a\0b"))
    assert list(tmp_path.iterdir()) == []


def test_import_does_not_load_numpy():
    code = "import sys, tavok; sys.exit('numpy' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code]).returncode == 0
