// What a tree holds, as counts: filled by walking a tree, or a block file's records.
#pragma once

#include <cstdint>

namespace tavok {

struct TreeStatistics {
    std::uint32_t resolution = 0;
    std::uint32_t channels = 0;
    std::uint32_t pixelsPerBlock = 0;
    std::uint32_t blocksPerBlock = 0;
    std::uint32_t depth = 0;      // levels below the root down to its deepest leaf
    std::uint64_t fileBytes = 0;  // the size of the block file that save writes
    std::uint64_t internalNodes = 0;
    std::uint64_t constantNodes = 0;
    std::uint64_t pixelNodes = 0;
    std::uint64_t emptyNodes = 0;
    std::uint64_t constantBytes = 0;  // colour bytes held by the constant blocks
    std::uint64_t pixelBytes = 0;     // pixel bytes held by the pixel blocks
};

}  // namespace tavok
