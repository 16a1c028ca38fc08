// What building a tree from an image must give, worked out from the image itself: the canvas
// side, which parameters are refused, and the content of every leaf.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "strided_image.hpp"
#include "tree/block_image.hpp"
#include "tree/source_image.hpp"

namespace tavok::testing {

// The smallest pixelsPerBlock x blocksPerBlock^k not below largestDimension, or 0 when there
// is none below 2^32 (or blocksPerBlock^2 does not fit 32 bits while the side must grow).
std::uint64_t expectedCanvasSide(std::uint64_t largestDimension, std::uint32_t pixelsPerBlock,
                                 std::uint32_t blocksPerBlock);

bool mustBeRefused(std::size_t rows, std::size_t columns, std::size_t channels, std::uint32_t pixelsPerBlock,
                   std::uint32_t blocksPerBlock, float threshold);

// The image centred on a black square canvas of this side, packed row by row; odd margins
// leave their extra row and column at the bottom and right.
std::vector<std::uint8_t> centredCanvas(const StridedImage& image, std::uint64_t side);

// Checks a built tree against its image: canvas side, invariants, pixel blocks holding the
// centred canvas, constant blocks holding their region's average, and, in exact mode or for
// one channel under threshold 0, which regions split. Also renders it and round-trips it
// through the block file.
std::string constructionFault(const StridedImage& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                              float threshold, const BlockImage& tree, SplitMode mode = SplitMode::Spread);

// Builds from the image and checks the outcome: a refusal where one is due, a sound tree
// otherwise.
std::string buildAndCheck(const StridedImage& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                          float threshold, SplitMode mode = SplitMode::Spread);

}  // namespace tavok::testing
