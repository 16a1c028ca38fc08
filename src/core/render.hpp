// Rendering a block tree into a dense, C-ordered (resolution, resolution, channels) buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_image.hpp"

namespace tavok {

// Bytes of the rendered square; throws std::overflow_error when that does not fit a size_t.
std::size_t renderedSize(const BlockImage& root);

// Every byte of out is written exactly once, by the leaf that covers it; an empty block's
// square becomes zeros. outSize must equal renderedSize(root) (std::length_error otherwise).
void render(const BlockImage& root, std::uint8_t* out, std::size_t outSize);

}  // namespace tavok
