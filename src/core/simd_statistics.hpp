// Statistics of packed pixels, many at a time (x86 with SSE4.1).
//
// One channel: a grey pixel's energy grows with its byte, so the extreme bytes give the
// extreme energies. Two to four channels: energy ranges go through integer square sums. For up to four channels, a pixel with the smaller sum v0*v0 + v1*v1 + ... has the strictly
// lower energy: each energy is within four rounding steps of sum/65025, and neighbouring sums
// lie further apart than that. Pixels with equal sums may still differ in energy by rounding,
// so the extremes of energy are looked for among the pixels holding the extreme sums.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixel_statistics.hpp"

#if defined(__x86_64__)
#define TAVOK_HAS_SIMD_STATISTICS 1

namespace tavok {

// True when this processor runs the functions below.
bool simdStatisticsAvailable() noexcept;

// The energy range of rows x rowPixels pixels of channels 2 to 4, rowPixels a multiple of 4,
// whose rows start stride bytes apart at source. When out is not null the pixels are also
// packed there, row after row.
EnergyRange measureRowsBySquareSums(const std::uint8_t* source, std::ptrdiff_t stride, std::size_t rows,
                                    std::size_t rowPixels, std::size_t channels, std::uint8_t* out) noexcept;

// The same for one channel: rowBytes a multiple of 4, out not null.
EnergyRange measureGreyRows(const std::uint8_t* source, std::ptrdiff_t stride, std::size_t rows, std::size_t rowBytes,
                            std::uint8_t* out) noexcept;

// The sum of count bytes.
std::uint64_t byteSum(const std::uint8_t* bytes, std::size_t count) noexcept;

// sums[k] = sum of channel k over pixelCount packed pixels, pixelCount a multiple of 4.
void channelSumsByQuads(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels,
                        std::uint64_t* sums) noexcept;

}  // namespace tavok
#endif
