/*
 * Builds each zoom level by adding up the level below in 2 x 2 squares, and turns a level's sums
 * into 8-bit means. halveSums pairs the rows and passes each pair to halveRow, which leaves
 * tightly packed pixels to halveInterleaved and walks other strides itself. boxMeans asks
 * boxCounts how many image pixels lie under each sum, then divides with a shift where the box is
 * whole and with roundedMean elsewhere. Rounding happens only in boxMeans, so each level must be
 * built from sums, not from means, to stay exact.
 */
#include "draw/box_levels.hpp"

#include <algorithm>
#include <vector>

namespace tavok {

namespace {

// The row is made signed before multiplying, so that a negative rowStride steps backwards through
// memory.
template <typename Value>
const Value* rowOf(const StridedSums<Value>& sums, std::size_t row) {
    return sums.data + static_cast<std::ptrdiff_t>(row) * sums.rowStride;
}

// One row of the level up from one or two rows below it.
// The row pair's whole 2 x 2 squares when pixels lie side by side, channels innermost: a loop
// over consecutive values that the compiler unrolls.
template <typename Value, typename Sum>
Sum* halveInterleaved(std::size_t pairs, std::size_t channels, const Value* upper, const Value* lower, Sum* out) {
    for (std::size_t column = 0; column < pairs; ++column) {
        const Value* left = upper + 2 * column * channels;
        const Value* below = lower + 2 * column * channels;
        // The first value is widened to Sum before anything is added: with 32-bit values and
        // 64-bit sums the additions would otherwise wrap.
        for (std::size_t k = 0; k < channels; ++k)
            out[k] = static_cast<Sum>(static_cast<Sum>(static_cast<Sum>(left[k]) + left[k + channels]) + below[k] +
                                      below[k + channels]);
        out += channels;
    }
    return out;
}

// lower is null for an odd last row, whose sums then cover one row. Five columns make two pairs
// and a single last column, so three output pixels.
template <typename Value, typename Sum>
void halveRow(const StridedSums<Value>& sums, const Value* upper, const Value* lower, Sum* out) {
    const std::size_t channels = sums.channels;
    const std::ptrdiff_t step = sums.columnStride;
    const std::ptrdiff_t channelStep = sums.channelStride;
    const std::size_t pairs = sums.columns / 2;
    std::size_t column = 0;
    // The shortcut ignores the strides, so it needs both rows and no gaps between values. Setting
    // column to pairs skips the loop below but still leaves an odd last column to the code after
    // it.
    if (lower != nullptr && channelStep == 1 && step == static_cast<std::ptrdiff_t>(channels)) {
        out = halveInterleaved(pairs, channels, upper, lower, out);
        column = pairs;
    }
    for (; column < pairs; ++column) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(2 * column) * step;
        for (std::size_t k = 0; k < channels; ++k) {
            const std::ptrdiff_t place = at + static_cast<std::ptrdiff_t>(k) * channelStep;
            Sum sum = static_cast<Sum>(static_cast<Sum>(upper[place]) + upper[place + step]);
            if (lower != nullptr) sum = static_cast<Sum>(sum + lower[place] + lower[place + step]);
            *out++ = sum;
        }
    }
    if (sums.columns % 2) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(sums.columns - 1) * step;
        for (std::size_t k = 0; k < channels; ++k) {
            const std::ptrdiff_t place = at + static_cast<std::ptrdiff_t>(k) * channelStep;
            Sum sum = upper[place];
            if (lower != nullptr) sum = static_cast<Sum>(sum + lower[place]);
            *out++ = sum;
        }
    }
}

// The image pixels under each of count level pixels from start on, along rows or columns.
std::vector<std::uint64_t> boxCounts(std::uint64_t start, std::size_t count, std::uint64_t imageLength,
                                     unsigned level) {
    std::vector<std::uint64_t> counts(count);
    for (std::size_t i = 0; i < count; ++i) {
        // At level 2 on a length of 10, pixels 0, 1 and 2 start at 0, 4 and 8 and cover 4, 4 and
        // 2. Each must start inside the image, or the unsigned subtraction wraps.
        const std::uint64_t first = (start + i) << level;
        counts[i] = std::min(first + (std::uint64_t{1} << level), imageLength) - first;
    }
    return counts;
}

// sum / count rounded half up, without the 2 x sum + count that could overflow.
std::uint8_t roundedMean(std::uint64_t sum, std::uint64_t count) {
    const std::uint64_t quotient = sum / count;
    const std::uint64_t remainder = sum % count;
    // 10 / 4 leaves 2, at least 4 - 2, so 2 becomes 3; 9 / 4 leaves 1, less than 3, and stays 2.
    // count must not be zero.
    return static_cast<std::uint8_t>(quotient + (remainder >= count - remainder ? 1 : 0));
}

}  // namespace

template <typename Value, typename Sum>
void halveSums(const StridedSums<Value>& sums, Sum* out) {
    const std::size_t outColumns = (sums.columns + 1) / 2;
    for (std::size_t row = 0; row < sums.rows; row += 2) {
        const Value* lower = row + 1 < sums.rows ? rowOf(sums, row + 1) : nullptr;
        // Output rows are packed: with 5 columns and 3 channels, row 4 goes 2 x 3 x 3 = 18 values
        // in.
        halveRow(sums, rowOf(sums, row), lower, out + row / 2 * outColumns * sums.channels);
    }
}

template <typename Value>
void boxMeans(const StridedSums<Value>& sums, const LevelPlace& place, std::uint8_t* out) {
    const auto rowCounts = boxCounts(place.row, sums.rows, place.imageRows, place.level);
    const auto columnCounts = boxCounts(place.column, sums.columns, place.imageColumns, place.level);
    const std::uint64_t full = std::uint64_t{1} << place.level;
    const unsigned shift = 2 * place.level;
    // Only the last row and column can cover fewer than 4^level pixels, at the image's edges.
    const bool lastColumnFull = sums.columns == 0 || columnCounts.back() == full;
    const std::size_t fullColumns = lastColumnFull ? sums.columns : sums.columns - 1;
    const bool interleaved = sums.channelStride == 1 && sums.columnStride == static_cast<std::ptrdiff_t>(sums.channels);
    for (std::size_t row = 0; row < sums.rows; ++row) {
        const Value* values = rowOf(sums, row);
        std::size_t column = 0;
        // Level 0 stays out because shift - 1 would wrap; there roundedMean divides by 1.
        if (shift > 0 && rowCounts[row] == full && interleaved) {
            // Inside the image the count is 4^level: the mean rounded half up is a shift.
            const std::size_t count = fullColumns * sums.channels;
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint64_t sum = values[i];
                // The highest bit shifted out is the half: with shift 2, 10 gives 2 + 1 = 3 and 9
                // gives 2 + 0.
                out[i] = static_cast<std::uint8_t>((sum >> shift) + ((sum >> (shift - 1)) & 1));
            }
            out += count;
            column = fullColumns;
        }
        // After the shortcut at most a cut-off last column is left; otherwise this does the whole
        // row.
        for (; column < sums.columns; ++column) {
            const Value* pixel = values + static_cast<std::ptrdiff_t>(column) * sums.columnStride;
            const std::uint64_t count = rowCounts[row] * columnCounts[column];
            for (std::size_t k = 0; k < sums.channels; ++k)
                *out++ = roundedMean(pixel[static_cast<std::ptrdiff_t>(k) * sums.channelStride], count);
        }
    }
}

// Callers elsewhere can link only the type pairs listed here. 8-bit pixels fit 16-bit sums up to
// level 4 (255 x 256 = 65280); level 5 needs 32 bits.
template void halveSums(const StridedSums<std::uint8_t>&, std::uint16_t*);
template void halveSums(const StridedSums<std::uint16_t>&, std::uint16_t*);
template void halveSums(const StridedSums<std::uint16_t>&, std::uint32_t*);
template void halveSums(const StridedSums<std::uint32_t>&, std::uint32_t*);
template void halveSums(const StridedSums<std::uint32_t>&, std::uint64_t*);
template void halveSums(const StridedSums<std::uint64_t>&, std::uint64_t*);
template void boxMeans(const StridedSums<std::uint8_t>&, const LevelPlace&, std::uint8_t*);
template void boxMeans(const StridedSums<std::uint16_t>&, const LevelPlace&, std::uint8_t*);
template void boxMeans(const StridedSums<std::uint32_t>&, const LevelPlace&, std::uint8_t*);
template void boxMeans(const StridedSums<std::uint64_t>&, const LevelPlace&, std::uint8_t*);

}  // namespace tavok
