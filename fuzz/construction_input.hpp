// How the construction fuzz target reads its input: a 9-byte header of parameters and layout,
// then the bytes that fill the image's storage (repeated; zeros when there are none).
//
//   0 channels      value % 6 (0 must be refused)
//   1 rows          value % 41
//   2 columns       value % 41
//   3 ppb           below 224: value % 34; else one of the sizes whose blocks pass 2^32 bytes
//   4 bpb           below 224: value % 9;  else one of the counts whose square passes 2^32
//   5 threshold     below 128: a table of edge values; else a step between 0 and 0.5
//   6 axis order    value % 6 picks the order from innermost to outermost
//   7 layout        bits 0-1: element step - 1; bits 2-4, 5-7: padding after the two inner axes
//   8 reversal      bits 0-2: reversed rows, columns, channels; bit 3: one axis broadcast,
//                   bits 4-5 (% 3) say which
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "strided_image.hpp"

namespace tavok::testing {

constexpr std::size_t kConstructionHeaderBytes = 9;

struct ConstructionInput {
    std::size_t channels = 0;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::uint32_t pixelsPerBlock = 0;
    std::uint32_t blocksPerBlock = 0;
    float threshold = 0.0f;
    Layout layout;
    std::vector<std::uint8_t> fill;
};

// Inputs shorter than the header read as zero bytes.
ConstructionInput parseConstructionInput(const std::uint8_t* data, std::size_t size);

}  // namespace tavok::testing
