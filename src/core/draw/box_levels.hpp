// The zoomed-out levels of an image as exact box averages: each level's sums those of the level
// below added two by two, and its pixels the means of the sums, rounded half up as the lazy
// file's overviews round them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavok {

// A (rows, columns, channels) array of values read through its strides, counted in values.
template <typename Value>
struct StridedSums {
    const Value* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::size_t channels = 0;
    std::ptrdiff_t rowStride = 0;
    std::ptrdiff_t columnStride = 0;
    std::ptrdiff_t channelStride = 0;
};

// Writes the sums of the next level up into out, C-ordered (ceil(rows / 2), ceil(columns / 2),
// channels): each the sum of the 2 x 2 values under it, fewer at an odd bottom or right edge. Sum
// must hold four of the largest values that the level below holds.
template <typename Value, typename Sum>
void halveSums(const StridedSums<Value>& sums, Sum* out);

// Where a level's sums lie: the level (0 the image), the row and column of the first of them in
// that level, and the image's rows and columns at level 0.
struct LevelPlace {
    unsigned level = 0;
    std::uint64_t row = 0;
    std::uint64_t column = 0;
    std::uint64_t imageRows = 0;
    std::uint64_t imageColumns = 0;
};

// Writes the means of sums into out, C-ordered (rows, columns, channels): each sum divided by the
// count of image pixels under it (4^level inside the image, fewer at its bottom and right edges),
// rounded half up.
template <typename Value>
void boxMeans(const StridedSums<Value>& sums, const LevelPlace& place, std::uint8_t* out);

}  // namespace tavok
