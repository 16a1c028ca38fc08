// The dicts in which the companion functions return a tree's statistics, its error and the
// leaves of a window, for trees and lazily read files alike.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "draw/leaf_listing.hpp"
#include "draw/tree_statistics.hpp"

namespace tavok::tools {

pybind11::dict statisticsDict(const TreeStatistics& statistics);

// The leaves of a window as leaves returns them: arrays of count entries, which fill fills with
// the interpreter lock released.
pybind11::dict leavesDict(std::size_t count, const std::function<void(const LeafColumns&)>& fill);

// From the sums of the squared differences per channel over pixels pixels.
pybind11::dict errorDict(const std::vector<std::uint64_t>& sums, std::uint64_t pixels);

}  // namespace tavok::tools
