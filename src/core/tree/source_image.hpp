// What a block file may record about the image its tree was built from.
#pragma once

#include <cstdint>

namespace tavok {

// How a region was judged uniform enough to stay one block.
enum class SplitMode : std::uint8_t {
    Spread = 0,  // the spread of the pixels' intensities stays within the colour threshold
    Exact = 1,   // every pixel is the same in every channel
};

struct SourceImage {
    std::uint32_t rows = 0;
    std::uint32_t columns = 0;
    float colorThreshold = 0.0f;
    SplitMode mode = SplitMode::Spread;
};

}  // namespace tavok
