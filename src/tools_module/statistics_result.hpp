// A tree's statistics as the dict that tree_stats returns.
#pragma once

#include <pybind11/pybind11.h>

#include "tree/tree_counts.hpp"

namespace tavok::tools {

pybind11::dict statisticsResult(const TreeStatistics& statistics);

}  // namespace tavok::tools
