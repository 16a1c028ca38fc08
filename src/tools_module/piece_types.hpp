// The Python objects of a build in pieces: the layout of the tree, shared by the calls that
// build the pieces and the one that joins them, and a built piece's summary. Both pickle, so
// that pieces can be built in other processes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "construction/piece_builder.hpp"
#include "draw/tree_statistics.hpp"

namespace tavok::tools {

struct LayoutArguments {
    std::size_t rows;
    std::size_t columns;
    std::size_t channels;
    std::uint32_t pixelsPerBlock;
    std::uint32_t blocksPerBlock;
    float colorThreshold;
};

struct HeldLayout {
    explicit HeldLayout(const LayoutArguments& arguments)
        : arguments(arguments),
          layout(arguments.rows, arguments.columns, arguments.channels, arguments.pixelsPerBlock,
                 arguments.blocksPerBlock, arguments.colorThreshold) {}

    LayoutArguments arguments;
    PieceLayout layout;
};

// A built piece: its summary for the levels above it, and what its subtree adds to the tree's
// statistics and error when it splits (depth counted from the piece).
struct PieceResult {
    PieceSummary summary;
    TreeStatistics statistics;
    std::vector<std::uint64_t> error;
};

}  // namespace tavok::tools
