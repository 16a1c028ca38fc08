// Sizing a square tree: the canvas side and the limits that keep every count in 32 bits.
#pragma once

#include <cstdint>

namespace tavok {

// Whether a pixel block's channels x pixelsPerBlock^2 bytes stay below 2^32.
bool pixelBlockFits(std::uint64_t channels, std::uint32_t pixelsPerBlock);

// The smallest side pixelsPerBlock x blocksPerBlock^k that is not below largestDimension.
// Throws InvalidParameters when that side does not exist in 32 bits or when a count of the
// tree (children per block, bytes per pixel block) would not fit in 32 bits.
// pixelsPerBlock must not be zero.
std::uint32_t canvasSide(std::uint64_t largestDimension, std::uint64_t channels, std::uint32_t pixelsPerBlock,
                         std::uint32_t blocksPerBlock);

}  // namespace tavok
