// What building a tree from an image must give, worked out from the image itself: the canvas
// side, which parameters are refused, and the content of every leaf.
#pragma once

#include <cstdint>
#include <string>

#include "strided_image.hpp"
#include "tree/block_image.hpp"

namespace tavok::testing {

// The smallest pixelsPerBlock x blocksPerBlock^k not below largestDimension, or 0 when there
// is none below 2^32 (or blocksPerBlock^2 does not fit 32 bits while the side must grow).
std::uint64_t expectedCanvasSide(std::uint64_t largestDimension, std::uint32_t pixelsPerBlock,
                                 std::uint32_t blocksPerBlock);

bool mustBeRefused(std::size_t rows, std::size_t columns, std::size_t channels, std::uint32_t pixelsPerBlock,
                   std::uint32_t blocksPerBlock, float threshold);

// Checks a built tree against its image: canvas side, invariants, pixel blocks holding the
// centred canvas, constant blocks holding their region's average, and for one channel under
// threshold 0 which regions split. Also renders it and round-trips it through the block file.
std::string constructionFault(const StridedImage& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                              float threshold, const BlockImage& tree);

// Builds from the image and checks the outcome: a refusal where one is due, a sound tree
// otherwise.
std::string buildAndCheck(const StridedImage& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                          float threshold);

}  // namespace tavok::testing
