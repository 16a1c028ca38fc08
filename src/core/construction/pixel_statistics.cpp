/*
 * Measures packed pixels, giving either their lowest and highest energy or the sum of each
 * channel. When the SIMD routines are compiled in and accept the shape, the work goes to them;
 * otherwise it falls to loops specialized for 1 to 4 channels, or to one with a run-time channel
 * count. squarePackerFor and squareSummerFor look for a SIMD routine once and return a function to
 * call for many squares.
 */
#include "construction/pixel_statistics.hpp"

#include <algorithm>

#include "construction/pixel_energy.hpp"
#include "construction/simd_statistics.hpp"
#include "platform/small_copy.hpp"

namespace tavok {

namespace {

// Adds the terms in channel order, as pixelEnergy does: float addition rounds at each step, so
// another order could give slightly different extremes.
EnergyRange energyRangeOfAny(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels) {
    float low = kAboveAnyEnergy;
    float high = 0.0f;
    for (std::size_t p = 0; p < pixelCount; ++p, pixels += channels) {
        float energy = 0.0f;
        for (std::size_t k = 0; k < channels; ++k) energy = energy + kSquares.value[pixels[k]];
        low = std::min(low, energy);
        high = std::max(high, energy);
    }
    // Without pixels this is 1e30 to 0, an empty range that changes nothing when another range is
    // widened by it.
    return {low, high};
}

EnergyRange energyRangePixelByPixel(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels) {
    switch (channels) {
        case 1: return energyRangeOf<1>(pixels, pixelCount);
        case 2: return energyRangeOf<2>(pixels, pixelCount);
        case 3: return energyRangeOf<3>(pixels, pixelCount);
        case 4: return energyRangeOf<4>(pixels, pixelCount);
        default: return energyRangeOfAny(pixels, pixelCount, channels);
    }
}

#ifdef TAVOK_HAS_SIMD_STATISTICS
// Quads are four pixels of 2 to 4 channels side by side: a row of rowPixels pixels must hold
// whole quads.
bool measuresByQuads(std::size_t rowPixels, std::size_t channels) {
    // The callers here pass their whole pixel count as one row: 64 pixels make 16 quads, while 6
    // would leave two pixels over and go to the scalar loops.
    return channels >= 2 && channels <= 4 && rowPixels % 4 == 0 && simdStatisticsAvailable();
}
#endif

template <std::size_t C>
void channelSumsOf(const std::uint8_t* pixels, std::size_t pixelCount, std::uint64_t* sums) {
    // Totals build up in a local array because a byte pointer may alias sums, which would force
    // the compiler to store and reload around each addition.
    std::uint64_t total[C] = {};
    for (std::size_t p = 0; p < pixelCount; ++p, pixels += C)
        for (std::size_t k = 0; k < C; ++k) total[k] += pixels[k];
    std::copy(total, total + C, sums);
}

}  // namespace

EnergyRange energyRange(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels) {
#ifdef TAVOK_HAS_SIMD_STATISTICS
    if (measuresByQuads(pixelCount, channels)) return energyRangeByQuads(pixels, pixelCount, channels);
#endif
    return energyRangePixelByPixel(pixels, pixelCount, channels);
}

namespace {

EnergyRange packAndMeasurePixelByPixel(std::uint8_t* out, const std::uint8_t* source, std::ptrdiff_t stride,
                                       std::size_t side, std::size_t channels) {
    const std::size_t rowBytes = side * channels;
    for (std::size_t y = 0; y < side; ++y, source += stride) copyBytes(out + y * rowBytes, source, rowBytes);
    // Byte by byte: wide reads of bytes just written in pieces would wait for the writes.
    return energyRangePixelByPixel(out, side * side, channels);
}

}  // namespace

SquareSummer squareSummerFor([[maybe_unused]] std::size_t side, [[maybe_unused]] std::size_t channels) {
#ifdef TAVOK_HAS_SIMD_STATISTICS
    // A null summer means that SIMD has none for this shape.
    if (SquareSummer summer = simdSquareSummer(side, channels)) return summer;
#endif
    // Fits every shape, but chooses its loop again on each call.
    return channelSums;
}

SquarePacker squarePackerFor([[maybe_unused]] std::size_t side, [[maybe_unused]] std::size_t channels) {
#ifdef TAVOK_HAS_SIMD_STATISTICS
    if (SquarePacker packer = simdSquarePacker(side, channels)) return packer;
#endif
    return packAndMeasurePixelByPixel;
}

void channelSums(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels, std::uint64_t* sums) {
#ifdef TAVOK_HAS_SIMD_STATISTICS
    if (measuresByQuads(pixelCount, channels)) return channelSumsByQuads(pixels, pixelCount, channels, sums);
    if (channels == 1 && simdStatisticsAvailable()) {
        sums[0] = byteSum(pixels, pixelCount);
        return;
    }
#endif
    switch (channels) {
        case 1: return channelSumsOf<1>(pixels, pixelCount, sums);
        case 2: return channelSumsOf<2>(pixels, pixelCount, sums);
        case 3: return channelSumsOf<3>(pixels, pixelCount, sums);
        case 4: return channelSumsOf<4>(pixels, pixelCount, sums);
        default:
            // The loop below adds in place, so old values must go first; the cases above overwrite
            // sums instead.
            std::fill(sums, sums + channels, 0);
            for (std::size_t p = 0; p < pixelCount; ++p, pixels += channels)
                for (std::size_t k = 0; k < channels; ++k) sums[k] += pixels[k];
    }
}

}  // namespace tavok
