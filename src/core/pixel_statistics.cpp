/*
 * Finds the lowest and highest energy and the channel sums of packed pixels. The two public
 * functions pick a template with a fixed channel count for one to four channels, and a loop over a
 * run-time count otherwise. The energy paths share one table of squares and add in the same
 * channel order, so they agree to the last bit.
 */
#include "pixel_statistics.hpp"

#include <algorithm>

namespace tavok {

namespace {

struct SquareTable {
    float value[256];
    SquareTable() {
        // v * v is at most 65025, which a float holds exactly, so only the division rounds; 255
        // gives 1.
        for (int v = 0; v < 256; ++v) value[v] = static_cast<float>(v * v) / 65025.0f;
    }
};
const SquareTable kSquares;

// The energy of one pixel, summed in channel order; 0 + x is x, so the first term starts it.
template <std::size_t C>
inline float pixelEnergy(const std::uint8_t* pixel) {
    const float* square = kSquares.value;
    // Float addition depends on its order, so regrouping these terms could change the result.
    float energy = square[pixel[0]];
    if constexpr (C > 1) energy = energy + square[pixel[1]];
    if constexpr (C > 2) energy = energy + square[pixel[2]];
    if constexpr (C > 3) energy = energy + square[pixel[3]];
    return energy;
}

template <std::size_t C>
EnergyRange energyRangeOf(const std::uint8_t* pixels, std::size_t pixelCount) {
    // Without pixels the range stays inverted, and widening another range by it changes nothing.
    float low = kAboveAnyEnergy;
    float high = 0.0f;
    for (std::size_t p = 0; p < pixelCount; ++p, pixels += C) {
        const float energy = pixelEnergy<C>(pixels);
        low = std::min(low, energy);
        high = std::max(high, energy);
    }
    return {low, high};
}

// One channel: the energy grows with the byte, so the extreme bytes give the extremes.
template <>
EnergyRange energyRangeOf<1>(const std::uint8_t* pixels, std::size_t pixelCount) {
    std::uint8_t low = 255;
    std::uint8_t high = 0;
    for (std::size_t p = 0; p < pixelCount; ++p) {
        low = std::min(low, pixels[p]);
        high = std::max(high, pixels[p]);
    }
    // The table is read only twice, after the loop: bytes 51 and 255 give about 0.04 and 1.
    // Without pixels this gives 1 and 0, not kAboveAnyEnergy.
    return {kSquares.value[low], kSquares.value[high]};
}

EnergyRange energyRangeOfAny(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels) {
    float low = kAboveAnyEnergy;
    float high = 0.0f;
    for (std::size_t p = 0; p < pixelCount; ++p, pixels += channels) {
        float energy = 0.0f;
        for (std::size_t k = 0; k < channels; ++k) energy = energy + kSquares.value[pixels[k]];
        low = std::min(low, energy);
        high = std::max(high, energy);
    }
    return {low, high};
}

template <std::size_t C>
void channelSumsOf(const std::uint8_t* pixels, std::size_t pixelCount, std::uint64_t* sums) {
    // Byte pointers may alias anything, so adding straight into sums could force a store for each
    // pixel. The copy replaces what sums held.
    std::uint64_t total[C] = {};
    for (std::size_t p = 0; p < pixelCount; ++p, pixels += C)
        for (std::size_t k = 0; k < C; ++k) total[k] += pixels[k];
    std::copy(total, total + C, sums);
}

}  // namespace

EnergyRange energyRange(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels) {
    switch (channels) {
        case 1: return energyRangeOf<1>(pixels, pixelCount);
        case 2: return energyRangeOf<2>(pixels, pixelCount);
        case 3: return energyRangeOf<3>(pixels, pixelCount);
        case 4: return energyRangeOf<4>(pixels, pixelCount);
        default: return energyRangeOfAny(pixels, pixelCount, channels);
    }
}

void channelSums(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels, std::uint64_t* sums) {
    switch (channels) {
        case 1: return channelSumsOf<1>(pixels, pixelCount, sums);
        case 2: return channelSumsOf<2>(pixels, pixelCount, sums);
        case 3: return channelSumsOf<3>(pixels, pixelCount, sums);
        case 4: return channelSumsOf<4>(pixels, pixelCount, sums);
        default:
            // Here sums itself accumulates, so it must be cleared first to match the templates,
            // which overwrite it.
            std::fill(sums, sums + channels, 0);
            for (std::size_t p = 0; p < pixelCount; ++p, pixels += channels)
                for (std::size_t k = 0; k < channels; ++k) sums[k] += pixels[k];
    }
}

}  // namespace tavok
