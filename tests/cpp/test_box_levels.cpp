// The sums of zoomed-out levels, halved level by level, and their rounded means against box
// averages computed straight from the pixels.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "draw/box_levels.hpp"

namespace tavok {

namespace {

struct Pixels {
    std::size_t rows, columns, channels;
    std::vector<std::uint8_t> values;  // (rows, columns, channels), C-ordered
};

// The seed fixes the pixels: std::mt19937 gives the same numbers on every platform, so a failure
// comes back on the next run.
Pixels noise(std::size_t rows, std::size_t columns, std::size_t channels, unsigned seed) {
    std::mt19937 random(seed);
    Pixels pixels{rows, columns, channels, std::vector<std::uint8_t>(rows * columns * channels)};
    for (std::uint8_t& value : pixels.values) value = static_cast<std::uint8_t>(random() % 256);
    return pixels;
}

template <typename Value>
StridedSums<Value> contiguous(const std::vector<Value>& values, std::size_t rows, std::size_t columns,
                              std::size_t channels) {
    // C order: the next row is columns x channels values away, the next pixel channels values and
    // the next channel 1. The view points into values, which has to outlive it.
    return {values.data(),
            rows,
            columns,
            channels,
            static_cast<std::ptrdiff_t>(columns * channels),
            static_cast<std::ptrdiff_t>(channels),
            1};
}

// Level's pixel (i, j): the mean of the image pixels in its 2^level square, rounded half up.
std::vector<std::uint8_t> boxAverage(const Pixels& image, unsigned level) {
    const std::size_t step = std::size_t{1} << level;
    // Rounded up so that a partial box at the edge still gives a pixel: 150 rows at level 2 make
    // (150 + 3) / 4 = 38.
    const std::size_t rows = (image.rows + step - 1) / step, columns = (image.columns + step - 1) / step;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j)
            for (std::size_t k = 0; k < image.channels; ++k) {
                std::uint64_t sum = 0, count = 0;
                // Boxes are clipped to the image, and count takes in just the pixels that were
                // summed, so edge boxes are not darkened by area outside.
                for (std::size_t r = i * step; r < std::min(image.rows, (i + 1) * step); ++r)
                    for (std::size_t c = j * step; c < std::min(image.columns, (j + 1) * step); ++c, ++count)
                        sum += image.values[(r * image.columns + c) * image.channels + k];
                // Doubling both sides rounds half up in integers: a sum of 5 over 2 pixels gives
                // (10 + 2) / 4 = 3, not 2.
                out.push_back(static_cast<std::uint8_t>((2 * sum + count) / (2 * count)));
            }
    return out;
}

template <typename Value>
std::vector<std::uint8_t> meansOf(const StridedSums<Value>& sums, const Pixels& image, unsigned level) {
    std::vector<std::uint8_t> out(sums.rows * sums.columns * sums.channels);
    boxMeans(sums, LevelPlace{level, 0, 0, image.rows, image.columns}, out.data());
    return out;
}

template <typename Value, typename Sum>
std::vector<Sum> halvedOf(const StridedSums<Value>& sums) {
    // halveSums writes through a bare pointer, so out must have its full size beforehand, odd
    // sides rounded up: 37 x 61 becomes 19 x 31.
    std::vector<Sum> out((sums.rows + 1) / 2 * ((sums.columns + 1) / 2) * sums.channels);
    halveSums(sums, out.data());
    return out;
}

}  // namespace

TEST_CASE(halvedSumsGiveTheBoxAverageOfEveryLevel) {
    // Odd and even sides, one pixel, and sums that pass 16 bits at level 5.
    const struct {
        std::size_t rows, columns, channels;
    } shapes[] = {{150, 100, 3}, {37, 61, 1}, {1, 1, 4}, {64, 64, 3}, {33, 2, 2}};
    for (const auto& shape : shapes) {
        const std::string row = std::to_string(shape.rows) + " x " + std::to_string(shape.columns);
        const Pixels image = noise(shape.rows, shape.columns, shape.channels, 1);
        std::size_t rows = image.rows, columns = image.columns;
        const auto level0 = contiguous(image.values, rows, columns, image.channels);
        CHECK_MSG(meansOf(level0, image, 0) == image.values, row);
        // Sixteen bits are enough up to level 4, where a box of 256 pixels sums to at most 256 x
        // 255 = 65280; level 5 can reach 1024 x 255 = 261120 and moves to 32 bits.
        std::vector<std::uint16_t> low = halvedOf<std::uint8_t, std::uint16_t>(level0);
        rows = (rows + 1) / 2, columns = (columns + 1) / 2;
        for (unsigned level = 1; level <= 4; ++level) {
            const auto sums = contiguous(low, rows, columns, image.channels);
            CHECK_MSG(meansOf(sums, image, level) == boxAverage(image, level), row + " level " + std::to_string(level));
            // sums points into low, so low may be replaced only once halvedOf has filled its own
            // vector, as this assignment does.
            if (level < 4) low = halvedOf<std::uint16_t, std::uint16_t>(sums);
            else {
                const std::vector<std::uint32_t> high = halvedOf<std::uint16_t, std::uint32_t>(sums);
                const auto top = contiguous(high, (rows + 1) / 2, (columns + 1) / 2, image.channels);
                CHECK_MSG(meansOf(top, image, 5) == boxAverage(image, 5), row + " level 5");
            }
            rows = (rows + 1) / 2, columns = (columns + 1) / 2;
        }
    }
}

TEST_CASE(sumsAreReadThroughAnyStrides) {
    // The image as a window of a larger one with its channels in reverse order.
    const Pixels large = noise(40, 50, 3, 2);
    Pixels image{29, 37, 3, {}};
    for (std::size_t r = 0; r < image.rows; ++r)
        for (std::size_t c = 0; c < image.columns; ++c)
            for (std::size_t k = 0; k < 3; ++k)
                image.values.push_back(large.values[((r + 5) * 50 + c + 3) * 3 + 2 - k]);
    // The pointer starts at the last channel of pixel (5, 3) and the channel stride of -1 walks
    // back from it, while rows stay 50 x 3 = 150 values apart as in the larger image.
    const StridedSums<std::uint8_t> window{large.values.data() + (5 * 50 + 3) * 3 + 2, 29, 37, 3, 150, 3, -1};
    const std::vector<std::uint16_t> sums = halvedOf<std::uint8_t, std::uint16_t>(window);
    CHECK(meansOf(contiguous(sums, 15, 19, 3), image, 1) == boxAverage(image, 1));
    CHECK(meansOf(window, image, 0) == image.values);
}

TEST_CASE(meansOfAPartCountTheImageUnderIt) {
    const Pixels image = noise(45, 27, 2, 3);
    const auto level1 = halvedOf<std::uint8_t, std::uint16_t>(contiguous(image.values, 45, 27, 2));
    const auto level2 = halvedOf<std::uint16_t, std::uint16_t>(contiguous(level1, 23, 14, 2));
    // Level 2 is 12 x 7: its part from (8, 4), whose last row and column cover 1 and 3 pixels.
    const StridedSums<std::uint16_t> part{level2.data() + (8 * 7 + 4) * 2, 4, 3, 2, 14, 2, 1};
    std::vector<std::uint8_t> out(4 * 3 * 2);
    // The place gives where the part begins in level 2's own pixels and the size of the whole
    // image, from which the number of pixels under each edge box follows: row 11 begins at image
    // row 44, the last of 45.
    boxMeans(part, LevelPlace{2, 8, 4, 45, 27}, out.data());
    const std::vector<std::uint8_t> whole = boxAverage(image, 2);
    std::vector<std::uint8_t> expected;
    for (std::size_t r = 8; r < 12; ++r)
        for (std::size_t c = 4; c < 7; ++c)
            for (std::size_t k = 0; k < 2; ++k) expected.push_back(whole[(r * 7 + c) * 2 + k]);
    CHECK(out == expected);
}

TEST_CASE(meansRoundHalfUpWithoutOverflow) {
    // Level 28: boxes of 2^56 pixels inside, whose sums reach 255 x 2^56, just below 2^64.
    const unsigned level = 28;
    const std::uint64_t full = std::uint64_t{1} << 56;
    // The three means are 255, just under 7.5 and exactly 7.5. Doubling the first sum, as
    // boxAverage does, would need 510 x 2^56 and pass 2^64.
    const std::vector<std::uint64_t> sums = {255 * full, 7 * full + full / 2 - 1, 7 * full + full / 2};
    std::vector<std::uint8_t> out(3);
    boxMeans(contiguous(sums, 1, 3, 1), LevelPlace{level, 0, 0, std::uint64_t{1} << level, 3ull << level}, out.data());
    CHECK((out == std::vector<std::uint8_t>{255, 7, 8}));
    // At the image's bottom edge, boxes of 3 x 2^28 pixels.
    const std::uint64_t edge = 3ull << level;
    // Means of 255, exactly 4.5 and just under 4.5; the image has 3 rows here, so a full box's
    // 2^56 pixels would be the wrong divisor.
    const std::vector<std::uint64_t> edgeSums = {255 * edge, 9 * edge / 2, 9 * edge / 2 - 1};
    boxMeans(contiguous(edgeSums, 1, 3, 1), LevelPlace{level, 0, 0, 3, 3ull << level}, out.data());
    CHECK((out == std::vector<std::uint8_t>{255, 5, 4}));
}

}  // namespace tavok
