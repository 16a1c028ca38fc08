/*
 * Paints a fixed image of 13 x 14 pixels, builds its tree and returns the encoded file. Nothing
 * varies between calls, so the fuzz target and the seed writer work on the same bytes; after a
 * change here the seeds must be written again.
 */
#include "saved_index_file.hpp"

#include "construction/construction.hpp"
#include "file/block_file.hpp"
#include "strided_image.hpp"

namespace tavok::testing {

std::vector<std::uint8_t> savedIndexFile() {
    constexpr std::size_t rows = 13;
    constexpr std::size_t columns = 14;
    constexpr std::size_t channels = 3;
    const std::vector<std::uint8_t> noise = patchyBytes(rows * columns * channels, 11);
    std::vector<std::uint8_t> pixels(rows * columns * channels);
    for (std::size_t row = 0; row < rows; ++row)
        for (std::size_t column = 0; column < columns; ++column)
            for (std::size_t k = 0; k < channels; ++k) {
                const std::size_t at = (row * columns + column) * channels + k;
                const bool constantQuarter = row < 8 && column < 8;
                const bool fewColours = row < 8 && column >= 8;
                // Rows alternate in pairs: rows 0 and 1 give k, rows 2 and 3 give 200 + k, two
                // colours in all.
                pixels[at] = constantQuarter ? static_cast<std::uint8_t>(40 + 70 * k)
                             : fewColours    ? static_cast<std::uint8_t>(row / 2 % 2 * 200 + k)
                                             : noise[at];
            }
    const StridedImage image = makeStridedImage(rows, columns, channels, Layout{}, pixels);
    return encodeBlockFile(buildFromImage(image.view, 2, 2, 0.0f));
}

}  // namespace tavok::testing
