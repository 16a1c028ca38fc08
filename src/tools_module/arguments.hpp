// Checking the Python arguments of the companion functions before the core sees them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

#include "initialised_tree.hpp"
#include "tree/block_image.hpp"
#include "tree/image_view.hpp"

namespace tavok::tools {

// A tavok.bim argument, taken as a copy of its tree: the copy shares the whole tree, costs one
// count, and keeps the tree alive while the interpreter lock is released.
struct HeldTree {
    BlockTree tree;
};

// A view of a (rows, columns, channels) uint8 ndarray read through its strides: TypeError
// for anything but an ndarray of uint8, ValueError for another number of dimensions.
ImageView imageArgument(const pybind11::object& image, const char* name);

// The caller's array to render into: TypeError for anything but an ndarray of uint8,
// ValueError unless it is writable, C-contiguous and of exactly this shape.
pybind11::array outputArgument(const pybind11::object& out, std::size_t rows, std::size_t columns,
                               std::size_t channels);

// The exporter's bytes, held for as long as this lives.
class HeldBuffer {
public:
    explicit HeldBuffer(const pybind11::buffer& data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw pybind11::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace tavok::tools

namespace pybind11::detail {

// Any tavok.bim, subclasses included, shown as tavok.bim in signatures. An instance that was
// never initialised holds no tree (only memory that pybind11 would hand out unset): TypeError.
template <>
struct type_caster<tavok::tools::HeldTree> {
    PYBIND11_TYPE_CASTER(tavok::tools::HeldTree, const_name("tavok.bim"));

    bool load(handle source, bool) {
        if (!isinstance<tavok::BlockTree>(source)) return false;
        value.tree = tavok::module::initialisedRecord(source);
        return true;
    }
};

}  // namespace pybind11::detail
