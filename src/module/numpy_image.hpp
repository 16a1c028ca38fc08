// Moving pixels between NumPy arrays and the core.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>

#include "tree/block_image.hpp"
#include "tree/image_view.hpp"

namespace tavok::module {

using ByteArray = pybind11::array_t<std::uint8_t>;

// A view of a three-dimensional array read through its own strides; "Not a image" otherwise.
ImageView viewImage(const ByteArray& array);

// A new C-ordered (resolution, resolution, channels) array holding the rendered tree, drawn
// without the interpreter lock by up to threads threads (0: every CPU).
ByteArray renderToArray(const BlockImage& root, unsigned threads);

}  // namespace tavok::module
