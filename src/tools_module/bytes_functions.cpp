#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "file/block_bytes.hpp"
#include "file/block_file.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

py::bytes encodeTree(const HeldTree& held) {
    const BlockImage& tree = held.tree;
    std::vector<std::uint8_t> encoded;
    {
        py::gil_scoped_release unlocked;
        encoded = encodeBlockFile(tree);
    }
    return py::bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
}

// The exporter's bytes, held for as long as this lives.
class HeldBuffer {
public:
    explicit HeldBuffer(const py::buffer& data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

BlockImage decodeTree(const py::buffer& data, const std::string& name) {
    const HeldBuffer held(data);
    py::gil_scoped_release unlocked;
    return decodeBlockBytes(held.bytes(), held.size(), name);
}

}  // namespace

void registerBytesFunctions(py::module_& module) {
    module.def("to_bytes", &encodeTree, "The block file of a tree, exactly the bytes that save writes.",
               py::arg("tree"));
    module.def("from_bytes", &decodeTree,
               "A tree read from the bytes of a block file.\n\n"
               "``data`` is any contiguous buffer (bytes, bytearray, memoryview, a NumPy array). The bytes\n"
               "go through the same checks as tavok.load, and a refused file raises the same error, with\n"
               "``name`` in place of the file name.",
               py::arg("data"), py::arg("name") = "<bytes>");
}

}  // namespace tavok::tools
