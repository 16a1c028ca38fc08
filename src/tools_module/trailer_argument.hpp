// The image trailer as Python sees it: a tuple (rows, columns, color_threshold, exact).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "tree/source_image.hpp"

namespace tavok::tools {

// None gives no trailer; TypeError or ValueError for anything but four fitting values.
std::optional<SourceImage> trailerArgument(const pybind11::object& trailer);

// None when there is no trailer.
pybind11::object trailerResult(const std::optional<SourceImage>& image);

}  // namespace tavok::tools
