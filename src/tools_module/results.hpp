// The dicts that the companion functions return, built in one place for trees and lazily read files.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>

#include "draw/leaf_listing.hpp"
#include "tree/tree_counts.hpp"

namespace tavok::tools {

// A tree's statistics as tree_stats returns them.
pybind11::dict statisticsResult(const TreeStatistics& statistics);

// The leaves of a window as leaves returns them: arrays of count entries, which fill fills
// with the interpreter lock released.
pybind11::dict leavesResult(std::size_t count, const std::function<void(const LeafColumns&)>& fill);

}  // namespace tavok::tools
