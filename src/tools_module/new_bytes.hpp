// New bytes objects that raise MemoryError when there is no memory for them: pybind11's own
// constructor raises a RuntimeError instead ("Could not allocate bytes object!").
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace tavok::tools {

// The bytes of data, or size bytes left to fill when data is null.
inline pybind11::bytes newBytes(const void* data, std::size_t size) {
    PyObject* made = PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size));
    if (!made) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::bytes>(made);
}

}  // namespace tavok::tools
