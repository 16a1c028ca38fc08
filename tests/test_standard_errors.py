"""The toolkit's errors of files are the standard exceptions, with the messages they had."""

import numpy as np
import pytest
from PIL import Image

import tavok
import tavok_tools


def _missing(tmp_path):
    return tmp_path / "missing.bim"


def _folder(tmp_path):
    return tmp_path


def _not_a_block_file(tmp_path):
    path = tmp_path / "text.bim"
    path.write_bytes(b"not a block file at all, just text")
    return path


BLOCK_FILE_READERS = [tavok_tools.load, tavok_tools.load_block_file, tavok_tools.open_block_file]


@pytest.mark.parametrize("reader", BLOCK_FILE_READERS, ids=lambda reader: reader.__name__)
@pytest.mark.parametrize(
    "make_path, standard",
    [(_missing, FileNotFoundError), (_folder, IsADirectoryError), (_not_a_block_file, ValueError)],
)
def test_block_file_errors_are_standard_and_keep_the_module_s_message(tmp_path, reader, make_path, standard):
    path = make_path(tmp_path)
    with pytest.raises(RuntimeError) as from_module:
        tavok.load(str(path))
    with pytest.raises(standard) as from_toolkit:
        reader(path)
    assert isinstance(from_toolkit.value, RuntimeError)
    assert str(from_toolkit.value) == str(from_module.value)


def test_damaged_bytes_are_a_value_error():
    with pytest.raises(ValueError, match="Invalid block file <bytes>"):
        tavok_tools.from_bytes(b"\0" * 40)


def test_saving_into_a_missing_folder_is_file_not_found(tmp_path):
    tree = tavok.bim(np.zeros((2, 2, 1), np.uint8), 2)
    with pytest.raises(FileNotFoundError):
        tavok_tools.save(tree, tmp_path / "no" / "such" / "folder.bim")


@pytest.mark.parametrize(
    "make_path, standard",
    [(_missing, FileNotFoundError), (_folder, IsADirectoryError), (_not_a_block_file, OSError)],
)
def test_image_file_errors_are_os_errors_of_the_standard_kind(tmp_path, make_path, standard):
    with pytest.raises(standard, match="cannot read") as raised:
        tavok_tools.read_image(make_path(tmp_path))
    assert isinstance(raised.value, tavok_tools.ImageFileError)


def _image(pillow_format):
    def make(tmp_path):
        path = tmp_path / f"picture.{pillow_format.lower()}"
        Image.new("RGB", (6, 4), (200, 30, 10)).save(path, pillow_format)
        return path

    return make


def _zarr_store(tmp_path):
    path = tmp_path / "scan.zarr"
    path.mkdir()
    (path / "zarr.json").write_text('{"zarr_format": 3, "node_type": "group"}')
    return path


@pytest.mark.parametrize("reader", BLOCK_FILE_READERS, ids=lambda reader: reader.__name__)
@pytest.mark.parametrize(
    "make_path, kind, standard",
    [
        (_image("PNG"), "a PNG image", ValueError),
        (_image("JPEG"), "a JPEG image", ValueError),
        (_image("GIF"), "a GIF image", ValueError),
        (_image("TIFF"), "a TIFF image", ValueError),
        (_image("WEBP"), "a WebP image", ValueError),
        (_image("BMP"), "a BMP image", ValueError),
        (_zarr_store, "a Zarr store", IsADirectoryError),
    ],
)
def test_an_image_or_a_zarr_store_read_as_a_block_file_is_said_to_be_one(
    tmp_path, reader, make_path, kind, standard
):
    path = make_path(tmp_path)
    with pytest.raises(standard) as refused:
        reader(path)
    assert isinstance(refused.value, RuntimeError)
    assert str(refused.value) == f"{path} is {kind}, not a block file: encode it with tavok encode"


def test_a_damaged_block_file_that_begins_like_a_bitmap_keeps_the_module_s_message(tmp_path):
    path = tmp_path / "damaged.bim"
    path.write_bytes(b"BM" + bytes(30))
    with pytest.raises(RuntimeError) as from_module:
        tavok.load(str(path))
    with pytest.raises(ValueError) as from_toolkit:
        tavok_tools.load_block_file(path)
    assert str(from_toolkit.value) == str(from_module.value)
