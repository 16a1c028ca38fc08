// The squared error between a tree's canvas and an image laid over a window of it, summed in
// integers leaf by leaf: no canvas is rendered and the image is read in place.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/block_image.hpp"
#include "tree/canvas_window.hpp"
#include "tree/image_view.hpp"

namespace tavok {

// The image's top-left pixel lies at (top, left) of the canvas. Returns the sum of the squared
// differences per channel. Throws InvalidParameters when the image's channels differ from the
// tree's, when it holds no pixel, or when it reaches past the canvas.
std::vector<std::uint64_t> squaredError(const BlockImage& root, const ImageView& image, std::int64_t top,
                                        std::int64_t left);

// squaredError of a tree built from this very image and laid where it was built from it: its
// pixel blocks hold the image's own pixels (and the black margin outside it), so only its other
// leaves are compared.
std::vector<std::uint64_t> builtTreeError(const BlockImage& root, const ImageView& image, std::int64_t top,
                                          std::int64_t left);

}  // namespace tavok
