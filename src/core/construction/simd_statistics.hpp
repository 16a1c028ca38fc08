// Statistics of pixels, many at a time (x86 with AVX2 and FMA). Every result is exactly what the
// pixel-by-pixel computation gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "construction/pixel_statistics.hpp"

// The vector code needs x86-64 and the per-function targets of GCC and Clang; elsewhere, or
// when built with TAVOK_SCALAR_STATISTICS, pixel_statistics.cpp does all the work itself.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TAVOK_SCALAR_STATISTICS)
#define TAVOK_HAS_SIMD_STATISTICS 1

namespace tavok {

// True when this processor runs the functions below.
bool simdStatisticsAvailable() noexcept;

// The energy range of pixelCount packed pixels of 2 to 4 channels, pixelCount a multiple of 4.
EnergyRange energyRangeByQuads(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels) noexcept;

// A packer for squares of this shape (see SquarePacker), or null when the processor or the
// shape has none: the side must be a multiple of 4.
SquarePacker simdSquarePacker(std::size_t side, std::size_t channels) noexcept;

// A summer for packed squares of this shape (see SquareSummer), or null when the processor or
// the shape has none: the side must be a multiple of 4.
SquareSummer simdSquareSummer(std::size_t side, std::size_t channels) noexcept;

// The sum of count bytes.
std::uint64_t byteSum(const std::uint8_t* bytes, std::size_t count) noexcept;

// sums[k] = sum of channel k over pixelCount packed pixels, pixelCount a multiple of 4.
void channelSumsByQuads(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels,
                        std::uint64_t* sums) noexcept;

}  // namespace tavok
#endif
