// A pixel's energy and the range of energies over a region; every statistic of the core
// builds on these definitions.
//
// A pixel's energy is the single-precision sum, channel by channel in order, of v*v/65025 (the
// square as an exact integer converted to float). Its intensity is the square root of the
// energy, divided by the channel count at the root; both steps are monotonic, so the extremes
// of intensity over a region follow from the extremes of energy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tavok {

// Starts a search for the lowest energy: no pixel has this much (at most the channel count).
constexpr float kAboveAnyEnergy = 1e30f;

struct EnergyRange {
    float low;
    float high;

    void widen(EnergyRange other) noexcept {
        low = other.low < low ? other.low : low;
        high = other.high > high ? other.high : high;
    }
};

// v*v/65025 for every byte v, the square an exact integer converted to float.
struct SquareTable {
    float value[256];
    constexpr SquareTable() : value{} {
        for (int v = 0; v < 256; ++v) value[v] = static_cast<float>(v * v) / 65025.0f;
    }
};
inline constexpr SquareTable kSquares{};

// The energy of one pixel, summed in channel order; 0 + x is x, so the first term starts it.
template <std::size_t C>
inline float pixelEnergy(const std::uint8_t* pixel) {
    const float* square = kSquares.value;
    float energy = square[pixel[0]];
    if constexpr (C > 1) energy = energy + square[pixel[1]];
    if constexpr (C > 2) energy = energy + square[pixel[2]];
    if constexpr (C > 3) energy = energy + square[pixel[3]];
    return energy;
}

template <std::size_t C>
EnergyRange energyRangeOf(const std::uint8_t* pixels, std::size_t pixelCount) {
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
inline EnergyRange energyRangeOf<1>(const std::uint8_t* pixels, std::size_t pixelCount) {
    std::uint8_t low = 255;
    std::uint8_t high = 0;
    for (std::size_t p = 0; p < pixelCount; ++p) {
        low = std::min(low, pixels[p]);
        high = std::max(high, pixels[p]);
    }
    return {kSquares.value[low], kSquares.value[high]};
}

}  // namespace tavok
