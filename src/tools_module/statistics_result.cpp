/*
 * Converts a tree's statistics into a Python dict of its figures, with node counts and byte totals
 * grouped in dicts of their own; the caller must hold the interpreter lock.
 */
#include "statistics_result.hpp"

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
    // The result refers to the same inner dicts rather than copying them, and keeps them alive
    // after the locals here are gone.
    result["nodes"] = nodes;
    result["bytes"] = bytes;
    return result;
}

}  // namespace tavok::tools
