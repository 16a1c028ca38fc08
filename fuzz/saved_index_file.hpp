// The small block file whose saved index the saved-index fuzz target forges, and the stamp its
// index is saved with: shared by the target and the writer of its seeds.
#pragma once

#include <cstdint>
#include <vector>

namespace tavok::testing {

constexpr char kSavedIndexStamp[] = "fuzzed stamp";

// A canvas of side 16 (pixels per block 2, blocks per block 2) of an image of 13 x 14 pixels:
// a constant quarter, one of few colours, one of noise, and empty blocks beyond the image.
std::vector<std::uint8_t> savedIndexFile();

}  // namespace tavok::testing
