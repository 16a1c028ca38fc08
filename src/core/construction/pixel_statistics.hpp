// Statistics of packed pixels (channels bytes per pixel, pixel after pixel); pixel_energy.hpp
// says what a pixel's energy is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "construction/pixel_energy.hpp"

namespace tavok {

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
