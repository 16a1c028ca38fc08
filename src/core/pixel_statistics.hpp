// Statistics of packed pixels (channels bytes per pixel, pixel after pixel).
//
// A pixel's energy is the single-precision sum, channel by channel in order, of v*v/65025 (the
// square as an exact integer converted to float). Its intensity is the square root of the
// energy, divided by the channel count at the root; both steps are monotonic, so the extremes
// of intensity over a region follow from the extremes of energy.
#pragma once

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

EnergyRange energyRange(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels);

// Packs the side x side square whose rows start stride bytes apart at source into out, row
// after row, and returns its energy range.
using SquarePacker = EnergyRange (*)(std::uint8_t* out, const std::uint8_t* source, std::ptrdiff_t stride,
                                     std::size_t side, std::size_t channels);

// The fastest packer for squares of this side and channel count, chosen once for many squares.
SquarePacker squarePackerFor(std::size_t side, std::size_t channels);

// sums[k] = sum of channel k over the pixels.
void channelSums(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels, std::uint64_t* sums);

// channelSums for packed squares of one side and channel count, chosen once for many squares.
using SquareSummer = void (*)(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels,
                              std::uint64_t* sums);
SquareSummer squareSummerFor(std::size_t side, std::size_t channels);

}  // namespace tavok
