// The dicts in which the companion functions return a tree's statistics and its error.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "draw/tree_statistics.hpp"

namespace tavok::tools {

pybind11::dict statisticsDict(const TreeStatistics& statistics);

// From the sums of the squared differences per channel over pixels pixels.
pybind11::dict errorDict(const std::vector<std::uint64_t>& sums, std::uint64_t pixels);

}  // namespace tavok::tools
