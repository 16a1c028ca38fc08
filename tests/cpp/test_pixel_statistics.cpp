// Energy ranges against a pixel-by-pixel computation, on blocks full of near ties: pixels whose
// square sums are equal while their single-precision energies differ by rounding. Blocks of
// one colour told from the others on the same blocks.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "construction/pixel_statistics.hpp"
#include "construction/uniform_squares.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

// The low end starts above any energy and the high end at zero, so the first pixel sets the low
// end and no special case is needed for it.
EnergyRange expectedRange(const std::vector<std::uint8_t>& pixels, std::size_t channels) {
    EnergyRange range{kAboveAnyEnergy, 0.0f};
    for (std::size_t p = 0; p < pixels.size(); p += channels) {
        float energy = 0.0f;
        for (std::size_t k = 0; k < channels; ++k) {
            const int v = pixels[p + k];
            // The squares are exact in a float, being at most 65025, so rounding comes from the
            // division and the additions alone. The sum runs in channel order because another
            // order can round differently, and the results are compared bit for bit.
            energy = energy + static_cast<float>(v * v) / 65025.0f;
        }
        range.low = std::min(range.low, energy);
        range.high = std::max(range.high, energy);
    }
    return range;
}

// Failure messages print a kind as its number, from 0 for Noise to 5 for Flat, so the order here
// is what makes them readable.
enum class BlockKind { Noise, Permutations, PythagoreanTies, TwoLevels, FlatWithOddPixel, Flat };

// One pixel's channels, drawn as kind asks around base.
void drawPixel(BlockKind kind, const std::vector<std::uint8_t>& base, std::mt19937& random, std::uint8_t* pixel) {
    const std::size_t channels = base.size();
    // Starting from base means a kind changes just what it needs to, and the two flat kinds change
    // nothing.
    std::copy(base.begin(), base.end(), pixel);
    switch (kind) {
        case BlockKind::Noise:
            for (std::size_t k = 0; k < channels; ++k) pixel[k] = static_cast<std::uint8_t>(random());
            break;
        // Reordering the same values keeps the sum of their squares but changes the order in which
        // they are added and rounded.
        case BlockKind::Permutations: std::shuffle(pixel, pixel + channels, random); break;
        case BlockKind::PythagoreanTies: {
            // (3m, 4m) and (5m, 0) and their swaps: equal square sums, energies a rounding apart.
            const std::uint8_t m = static_cast<std::uint8_t>(base[0] % 51 + 1);
            // The multiplier m lies between 1 and 51, so 5m still fits a byte. At 51 the pairs are
            // (153, 204) and (255, 0), and both square sums are 65025.
            const std::uint8_t pairs[4][2] = {{3, 4}, {4, 3}, {5, 0}, {0, 5}};
            const auto& pair = pairs[random() % 4];
            pixel[0] = static_cast<std::uint8_t>(pair[0] * m);
            // With one channel there is no second value, so the pixels are 3m, 4m, 5m or 0 and do
            // not tie across pairs. Channels past the second keep the base value in each pixel.
            if (channels > 1) pixel[1] = static_cast<std::uint8_t>(pair[1] * m);
            break;
        }
        case BlockKind::TwoLevels:
            // A base of 255 plus one would wrap to 0 without the limit, and the two levels would
            // be far apart instead of neighbours.
            for (std::size_t k = 0; k < channels; ++k)
                pixel[k] = static_cast<std::uint8_t>(std::min(255, base[k] + int(random() % 2)));
            break;
        case BlockKind::FlatWithOddPixel:
        case BlockKind::Flat: break;
    }
}

std::vector<std::uint8_t> drawBlock(BlockKind kind, std::size_t pixelCount, std::size_t channels,
                                    std::mt19937& random) {
    std::vector<std::uint8_t> base(channels);
    // The base is drawn once per block, so its pixels are variations on one colour.
    for (std::uint8_t& byte : base) byte = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> pixels(pixelCount * channels);
    for (std::size_t p = 0; p < pixelCount; ++p) drawPixel(kind, base, random, &pixels[p * channels]);
    if (kind == BlockKind::FlatWithOddPixel) {
        // The remainder is taken before the multiplication, so the address is the start of a
        // pixel. The new colour may happen to equal the base, so this kind does not promise two
        // colours.
        std::uint8_t* odd = &pixels[random() % pixelCount * channels];
        for (std::size_t k = 0; k < channels; ++k) odd[k] = static_cast<std::uint8_t>(random());
    }
    return pixels;
}

const BlockKind kKinds[] = {BlockKind::Noise,     BlockKind::Permutations,     BlockKind::PythagoreanTies,
                            BlockKind::TwoLevels, BlockKind::FlatWithOddPixel, BlockKind::Flat};
// Small and odd sides stand beside multiples of four up to 36, so that both whole groups of pixels
// and leftovers are measured.
const std::size_t kSides[] = {1, 2, 3, 4, 5, 7, 8, 12, 16, 20, 24, 36};

std::vector<std::uint64_t> expectedSums(const std::vector<std::uint8_t>& pixels, std::size_t channels) {
    std::vector<std::uint64_t> sums(channels);
    for (std::size_t i = 0; i < pixels.size(); ++i) sums[i % channels] += pixels[i];
    return sums;
}

std::vector<std::uint64_t> measuredSums(const std::vector<std::uint8_t>& pixels, std::size_t channels) {
    // The nonzero filling shows whether the sums are overwritten: a function that added to what it
    // found would be off by 12345.
    std::vector<std::uint64_t> sums(channels, 12345);
    channelSums(pixels.data(), pixels.size() / channels, channels, sums.data());
    return sums;
}

// Exact equality without a tolerance, since a difference in the last bit is what these cases look
// for.
bool sameRange(EnergyRange a, EnergyRange b) { return a.low == b.low && a.high == b.high; }

}  // namespace

TEST_CASE(energyRangesAreExactOnNearTies) {
    // One generator runs through all the loops, so the blocks of a case depend on those drawn
    // before it. Changing a loop changes the later blocks too.
    std::mt19937 random(7);
    for (std::size_t channels = 1; channels <= 5; ++channels) {
        for (BlockKind kind : kKinds) {
            for (std::size_t side : kSides) {
                for (int draw = 0; draw < 40; ++draw) {
                    const std::vector<std::uint8_t> pixels = drawBlock(kind, side * side, channels, random);
                    const std::string where = "channels " + std::to_string(channels) + ", kind " +
                                              std::to_string(static_cast<int>(kind)) + ", side " + std::to_string(side);
                    const EnergyRange expected = expectedRange(pixels, channels);
                    CHECK_MSG(sameRange(energyRange(pixels.data(), side * side, channels), expected), where);
                    // One row alone: an odd number of quads for sides 4, 12, 20 and 36.
                    const auto rowEnd = pixels.begin() + static_cast<std::ptrdiff_t>(side * channels);
                    // A vector of its own ends where the row ends, so a read past the row would
                    // leave the allocation instead of finding the next row.
                    const std::vector<std::uint8_t> firstRow(pixels.begin(), rowEnd);
                    CHECK_MSG(
                        sameRange(energyRange(firstRow.data(), side, channels), expectedRange(firstRow, channels)),
                        where + ", first row");
                    CHECK_MSG(measuredSums(pixels, channels) == expectedSums(pixels, channels), where);
                    std::vector<std::uint64_t> squareSums(channels, 12345);
                    // The summer is chosen for a square block of this side. It sums the channel
                    // values themselves, not their squares, so the same expectation serves.
                    squareSummerFor(side, channels)(pixels.data(), side * side, channels, squareSums.data());
                    CHECK_MSG(squareSums == expectedSums(pixels, channels), where);

                    // The same block as a square inside wider rows, packed while measured.
                    const std::size_t rowBytes = side * channels;
                    const std::size_t stride = rowBytes + 5;
                    // The five padding bytes after each row hold 0xEE and must reach neither the
                    // range nor the copy. At side 4 with three channels, rows of 12 bytes lie 17
                    // apart and pack into 48.
                    std::vector<std::uint8_t> source(side * stride, 0xEE);
                    for (std::size_t y = 0; y < side; ++y)
                        std::copy_n(&pixels[y * rowBytes], rowBytes, &source[y * stride]);
                    std::vector<std::uint8_t> packed(pixels.size());
                    const EnergyRange measured = squarePackerFor(side, channels)(
                        packed.data(), source.data(), static_cast<std::ptrdiff_t>(stride), side, channels);
                    CHECK_MSG(sameRange(measured, expected), where);
                    CHECK_MSG(packed == pixels, where);
                }
            }
        }
    }
}

TEST_CASE(channelSumsDoNotOverflowOnLargeWhiteBlocks) {
    for (std::size_t channels = 1; channels <= 5; ++channels) {
        // A 16-bit sum of 255s overflows from 258 pixels on, as 257 * 255 is 65535. The sizes lie
        // well past that, and 1028 adds one group of four to 1024.
        for (std::size_t pixelCount : {1024u, 1028u, 4096u, 65536u}) {
            const std::vector<std::uint8_t> white(pixelCount * channels, 255);
            CHECK_MSG(measuredSums(white, channels) == std::vector<std::uint64_t>(channels, 255u * pixelCount),
                      std::to_string(channels) + " channels, " + std::to_string(pixelCount) + " pixels");
        }
    }
}

TEST_CASE(energyRangesAreExactForEveryByte) {
    for (std::size_t channels = 1; channels <= 5; ++channels) {
        for (std::size_t side : {4u, 8u, 12u}) {
            // The counter is an int because a byte would wrap at 255 and the loop would not end.
            for (int v = 0; v < 256; ++v) {
                // Flat blocks, so that v's own energy is both extremes.
                const std::vector<std::uint8_t> pixels(side * side * channels, static_cast<std::uint8_t>(v));
                std::vector<std::uint8_t> packed(pixels.size());
                const EnergyRange expected = expectedRange(pixels, channels);
                const std::string where = std::to_string(channels) + " channels, side " + std::to_string(side) +
                                          ", byte " + std::to_string(v);
                CHECK_MSG(sameRange(energyRange(pixels.data(), side * side, channels), expected), where);
                // Here the rows touch, with a stride equal to their bytes, so packing is checked
                // without padding as well.
                CHECK_MSG(sameRange(squarePackerFor(side, channels)(packed.data(), pixels.data(),
                                                                    static_cast<std::ptrdiff_t>(side * channels), side,
                                                                    channels),
                                    expected),
                          where);
            }
        }
    }
}

TEST_CASE(uniformPackersTellOneColourFromMany) {
    std::mt19937 random(11);
    for (std::size_t channels = 1; channels <= 5; ++channels) {
        for (BlockKind kind : kKinds) {
            for (std::size_t side : kSides) {
                for (int draw = 0; draw < 20; ++draw) {
                    const std::vector<std::uint8_t> pixels = drawBlock(kind, side * side, channels, random);
                    // The expectation is worked out from the pixels, not from the kind, because a
                    // random block can turn out to be one colour. A single pixel skips the loop
                    // and counts as uniform.
                    bool uniform = true;
                    for (std::size_t i = channels; i < pixels.size(); ++i)
                        uniform = uniform && pixels[i] == pixels[i % channels];
                    // The block as a square inside wider rows, packed while compared.
                    const std::size_t rowBytes = side * channels;
                    const std::size_t stride = rowBytes + 3;
                    std::vector<std::uint8_t> source(side * stride, 0xEE);
                    for (std::size_t y = 0; y < side; ++y)
                        std::copy_n(&pixels[y * rowBytes], rowBytes, &source[y * stride]);
                    std::vector<std::uint8_t> packed(pixels.size());
                    // The packer both copies and compares. The copy has to be complete even when
                    // the answer is false, so it may not stop at the first difference.
                    const bool measured = uniformPackerFor(side, channels)(
                        packed.data(), source.data(), static_cast<std::ptrdiff_t>(stride), side, channels);
                    const std::string where = "channels " + std::to_string(channels) + ", kind " +
                                              std::to_string(static_cast<int>(kind)) + ", side " + std::to_string(side);
                    CHECK_MSG(measured == uniform, where);
                    CHECK_MSG(packed == pixels, where);
                }
            }
        }
    }
}
