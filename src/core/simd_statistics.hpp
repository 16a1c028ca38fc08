// Statistics of pixels, many at a time (x86 with AVX2). Every result is exactly what the
// pixel-by-pixel computation gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixel_statistics.hpp"

#if defined(__x86_64__)
#define TAVOK_HAS_SIMD_STATISTICS 1

namespace tavok {

// True when this processor runs the functions below.
bool simdStatisticsAvailable() noexcept;

// The energy range of rows x rowPixels pixels of 2 to 4 channels, rowPixels a multiple of 4,
// whose rows start stride bytes apart at source. When out is not null the pixels are also
// packed there, row after row.
EnergyRange measureRowsByQuads(const std::uint8_t* source, std::ptrdiff_t stride, std::size_t rows,
                               std::size_t rowPixels, std::size_t channels, std::uint8_t* out) noexcept;

// The same for one channel, whose energy grows with the byte: rowBytes a multiple of 4, out
// not null.
EnergyRange measureGreyRows(const std::uint8_t* source, std::ptrdiff_t stride, std::size_t rows, std::size_t rowBytes,
                            std::uint8_t* out) noexcept;

// The sum of count bytes.
std::uint64_t byteSum(const std::uint8_t* bytes, std::size_t count) noexcept;

// sums[k] = sum of channel k over pixelCount packed pixels, pixelCount a multiple of 4.
void channelSumsByQuads(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels,
                        std::uint64_t* sums) noexcept;

}  // namespace tavok
#endif
