/*
 * Reads byte ranges by calling a Python object's read_ranges and packing the returned pieces one
 * after another into the caller's memory. The interpreter lock is taken for the whole read, and
 * the number of pieces and the length of each are checked against the request.
 */
#include "python_ranges.hpp"

#include <cstring>

#include "platform/errors.hpp"

namespace py = pybind11;

namespace tavok::tools {

// The reference is dropped inside the body because members are destroyed after it, when the lock
// has already been given back.
PythonRangeSource::~PythonRangeSource() {
    const py::gil_scoped_acquire locked;
    reader_ = py::object();
}

void PythonRangeSource::read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const {
    const py::gil_scoped_acquire locked;
    py::list starts;
    py::list ends;
    for (const ByteRange& range : ranges) {
        starts.append(range.begin);
        ends.append(range.end);
    }
    const py::object pieces = reader_.attr("read_ranges")(starts, ends);
    std::size_t index = 0;
    for (const py::handle piece : pieces) {
        // Checked before ranges is indexed, so a surplus piece cannot lead past its end.
        if (index == ranges.size())
            throw BlockFileError("Error reading file " + name_ + ": more pieces came than ranges were asked for");
        const ByteRange& range = ranges[index++];
        const py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(piece).request();
        // Counted in bytes, not items: 10 items of 4 bytes are 40.
        const auto length = static_cast<std::uint64_t>(bytes.size * bytes.itemsize);
        if (length != range.length())
            throw BlockFileError("Error reading file " + name_ + ": " + std::to_string(length) +
                                 " bytes came for the " + std::to_string(range.length()) + " from offset " +
                                 std::to_string(range.begin) + ", it changed since it was opened");
        // An empty buffer may have a null pointer, which memcpy must not be given.
        if (length != 0) std::memcpy(into, bytes.ptr, static_cast<std::size_t>(length));
        // The output has no gaps: ranges 0 to 4 and 10 to 16 fill bytes 0 to 3 and 4 to 9.
        into += length;
    }
    if (index != ranges.size())
        throw BlockFileError("Error reading file " + name_ + ": fewer pieces came than ranges were asked for");
}

}  // namespace tavok::tools
