/*
 * Checks Python arguments and reports a bad one by its name and its type, dtype or shape.
 * byteArray does the type and dtype test shared by imageArgument and outputArgument, which then
 * add their own rules on shape and layout. Nothing is converted or copied, so a result refers to
 * the caller's own memory.
 */
#include "arguments.hpp"

#include <string>

#include "numpy_image.hpp"

namespace py = pybind11;

namespace tavok::tools {

namespace {

std::string typeName(const py::handle& object) { return py::str(py::type::handle_of(object).attr("__name__")); }

py::array byteArray(const py::object& object, const char* name) {
    if (!py::isinstance<py::array>(object))
        throw py::type_error(std::string(name) + " must be a numpy.ndarray of dtype uint8, got " + typeName(object));
    auto array = py::reinterpret_borrow<py::array>(object);
    const py::dtype dtype = array.dtype();
    // The size alone is not enough: bool (kind 'b') and int8 (kind 'i') also take one byte and are
    // refused by kind.
    if (dtype.kind() != 'u' || dtype.itemsize() != 1)
        throw py::type_error(std::string(name) + " must have dtype uint8, got " + std::string(py::str(py::handle(dtype))));
    return array;
}

std::string shapeText(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(array.shape(i));
    // Follows Python's tuple text: (5,) for one dimension, (4, 5) for two, () for none.
    return text + (array.ndim() == 1 ? ",)" : ")");
}

}  // namespace

ImageView imageArgument(const py::object& image, const char* name) {
    const py::array array = byteArray(image, name);
    if (array.ndim() != 3)
        throw py::value_error(std::string(name) + " must have three dimensions (rows, columns, channels), got shape " +
                              shapeText(array));
    // The cast without conversion is valid because byteArray has checked the dtype. The view
    // outlives this local handle, so the caller must keep image referenced.
    return module::viewImage(py::reinterpret_borrow<module::ByteArray>(array));
}

py::array outputArgument(const py::object& out, std::size_t rows, std::size_t columns, std::size_t channels) {
    py::array array = byteArray(out, "out");
    const std::string wanted =
        "(" + std::to_string(rows) + ", " + std::to_string(columns) + ", " + std::to_string(channels) + ")";
    if (array.ndim() != 3 || static_cast<std::size_t>(array.shape(0)) != rows ||
        static_cast<std::size_t>(array.shape(1)) != columns || static_cast<std::size_t>(array.shape(2)) != channels)
        throw py::value_error("out has shape " + shapeText(array) + ", the window needs " + wanted);
    if (!array.writeable()) throw py::value_error("out is read-only");
    // Rendering gets a pointer and a byte count but no strides, so the rows must lie back to back.
    if (!(array.flags() & py::array::c_style)) throw py::value_error("out must be C-contiguous");
    return array;
}

}  // namespace tavok::tools
