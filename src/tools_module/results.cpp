/*
 * Turns C++ results into the Python dicts handed to callers. Statistics are copied value by value
 * into nested dicts, while a leaf listing becomes four numpy arrays that a callback fills through
 * raw pointers. Both functions create Python objects and so need the interpreter lock on entry;
 * only the callback runs without it.
 */
#include "results.hpp"

#include <pybind11/numpy.h>

#include <cstdint>

namespace py = pybind11;

namespace tavok::tools {

py::dict statisticsResult(const TreeStatistics& statistics) {
    py::dict nodes;
    nodes["internal"] = statistics.internalNodes;
    nodes["constant"] = statistics.constantNodes;
    nodes["pixel"] = statistics.pixelNodes;
    nodes["empty"] = statistics.emptyNodes;
    py::dict bytes;
    bytes["constant"] = statistics.constantBytes;
    bytes["pixel"] = statistics.pixelBytes;
    py::dict result;
    result["resolution"] = statistics.resolution;
    result["channels"] = statistics.channels;
    result["pixels_per_block"] = statistics.pixelsPerBlock;
    result["blocks_per_block"] = statistics.blocksPerBlock;
    result["depth"] = statistics.depth;
    result["file_bytes"] = statistics.fileBytes;
    result["nodes"] = nodes;
    result["bytes"] = bytes;
    return result;
}

py::dict leavesResult(std::size_t count, const std::function<void(const LeafColumns&)>& fill) {
    const auto length = static_cast<py::ssize_t>(count);
    py::array_t<std::uint8_t> kind(length);
    py::array_t<std::int64_t> row(length);
    py::array_t<std::int64_t> column(length);
    py::array_t<std::int64_t> side(length);
    // The pointers are taken while the lock is held, so that fill needs no Python object. The
    // arrays are locals of this frame and outlive the call to fill.
    const LeafColumns columns{kind.mutable_data(), row.mutable_data(), column.mutable_data(), side.mutable_data()};
    {
        // The guard's scope ends before the dict is made, because building Python objects needs
        // the lock; it is also retaken if fill throws.
        py::gil_scoped_release unlocked;
        fill(columns);
    }
    py::dict result;
    result["kind"] = kind;
    result["row"] = row;
    result["column"] = column;
    result["side"] = side;
    return result;
}

}  // namespace tavok::tools
