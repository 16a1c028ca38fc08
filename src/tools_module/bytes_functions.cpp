/*
 * Gives Python the in-memory side of block files: a tree becomes bytes, bytes become a tree with
 * or without its image trailer, and a trailer can be read from a file's two ends alone. The coding
 * functions share one pattern: Python arguments are read under the interpreter lock, the lock is
 * released for the coding itself, and it is taken back before a Python object is made. No state is
 * kept between calls, so they may come in any order.
 */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "compressed/either_kind.hpp"
#include "file/block_bytes.hpp"
#include "file/block_file.hpp"
#include "file/block_format.hpp"
#include "file/file_kind.hpp"
#include "file/image_trailer.hpp"
#include "new_bytes.hpp"
#include "registration.hpp"
#include "trailer_argument.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

py::bytes encodeTree(const HeldTree& held, const py::object& trailer, bool compress) {
    const BlockImage& tree = held.tree;
    // Reads a Python object, so it has to come before the lock is released below.
    const std::optional<SourceImage> image = trailerArgument(trailer);
    std::vector<std::uint8_t> encoded;
    {
        // The inner scope ends before newBytes, which makes a Python object and so needs the lock
        // back.
        py::gil_scoped_release unlocked;
        encoded = compress ? encodeCompressedBlockFile(tree, 0, image) : encodeBlockFile(tree, 0, image);
    }
    return newBytes(encoded.data(), encoded.size());
}

BlockTree decodeTree(const py::buffer& data, const std::string& name) {
    const HeldBuffer held(data);
    // Declared after held and so destroyed before it: the lock is back by the time the hold on the
    // Python buffer ends, also when decoding throws.
    py::gil_scoped_release unlocked;
    return decodeEitherBlockBytes(held.bytes(), held.size(), name, 0).tree;
}

py::tuple decodeFile(const py::buffer& data, const std::string& name) {
    const HeldBuffer held(data);
    // Lives outside the unlocked scope, because its tree and trailer become Python objects only
    // once the lock is back.
    DecodedBlockFile file;
    {
        py::gil_scoped_release unlocked;
        file = decodeEitherBlockBytes(held.bytes(), held.size(), name, 0);
    }
    return py::make_tuple(py::cast(std::move(file.tree)), trailerResult(file.image));
}

// The trailer named by a file's first kHeaderBytes and last kImageTrailerBytes, without reading
// the records between them.
py::object readTrailer(const py::bytes& header, const py::bytes& trailer, const std::string& name) {
    const std::string headerBytes = header;
    const std::string trailerBytes = trailer;
    // The parsers below get bare pointers without lengths, so both sizes must match exactly first:
    // a header of 15 bytes raises ValueError instead of being read past its end.
    if (headerBytes.size() != kHeaderBytes || trailerBytes.size() != kImageTrailerBytes)
        throw py::value_error("give the file's first 16 and last 25 bytes");
    const auto* last = reinterpret_cast<const std::uint8_t*>(trailerBytes.data());
    // Without the mark the answer is None and the header is not parsed, so a malformed header
    // raises nothing in that case.
    if (!carriesTrailerMark(last)) return py::none();
    return trailerResult(
        readImageTrailer(last, parseHeader(reinterpret_cast<const std::uint8_t*>(headerBytes.data())), name));
}

bool isCompressed(const py::buffer& data) {
    const HeldBuffer held(data);
    return isCompressedBlockFile(held.bytes(), held.size());
}

}  // namespace

void registerBytesFunctions(py::module_& module) {
    module.def("is_compressed", &isCompressed,
               "Whether the bytes begin a compressed block file (its first 17 bytes tell; a plain file's\n"
               "never do).",
               py::arg("data"));
    module.def("to_bytes", &encodeTree,
               "The block file of a tree, exactly the bytes that save writes, followed by the image trailer\n"
               "``(rows, columns, color_threshold, exact)`` when one is given; with ``compress``, the\n"
               "compressed block file of the same tree.",
               py::arg("tree"), py::arg("trailer") = py::none(), py::arg("compress") = false);
    module.def("from_bytes", &decodeTree,
               "A tree read from the bytes of a block file, plain or compressed.\n\n"
               "``data`` is any contiguous buffer (bytes, bytearray, memoryview, a NumPy array). The bytes\n"
               "go through the same checks as tavok.load, and a refused file raises the same error, with\n"
               "``name`` in place of the file name.",
               py::arg("data"), py::arg("name") = "<bytes>");
    module.def("decode_block_file", &decodeFile,
               "from_bytes(data, name) and the image trailer ``(rows, columns, color_threshold, exact)``, or\n"
               "None when the bytes have none.",
               py::arg("data"), py::arg("name") = "<bytes>");
    module.def("read_image_trailer", &readTrailer,
               "The image trailer that a block file's first 16 bytes and last 25 bytes make, or None when\n"
               "the last bytes are no trailer; RuntimeError when the trailer is damaged or does not fit.",
               py::arg("header"), py::arg("trailer"), py::arg("name") = "<bytes>");
}

}  // namespace tavok::tools
