// Random plain block files of any shape for the tests of the compressed block file: trees whose
// pixels vary smoothly with noise, so that prediction has work to do, with constant and empty
// blocks at every depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavok::testing {

struct TreeShape {
    std::uint32_t channels;
    std::uint32_t pixelsPerBlock;  // 0: a constant top block
    std::uint32_t blocksPerBlock;
    std::uint32_t levels;  // the canvas's side is pixelsPerBlock * blocksPerBlock^levels
    std::uint32_t seed;
    bool trailer;  // ends with an image trailer
};

std::string describe(const TreeShape& shape);

// The plain block file of a random tree of this shape.
std::vector<std::uint8_t> randomBlockFile(const TreeShape& shape);

}  // namespace tavok::testing
