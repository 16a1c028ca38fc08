// Sums of pixel bytes per channel, where the channels of each pixel lie side by side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavok {

namespace detail {

// Adds whole pixels of Channels bytes each to sums[0..Channels).
template <std::uint32_t Channels>
void addWholePixels(const std::uint8_t* bytes, std::size_t pixels, std::uint64_t* sums) noexcept {
    std::uint64_t local[Channels] = {};
    for (std::size_t p = 0; p < pixels; ++p, bytes += Channels)
        for (std::uint32_t k = 0; k < Channels; ++k) local[k] += bytes[k];
    for (std::uint32_t k = 0; k < Channels; ++k) sums[k] += local[k];
}

}  // namespace detail

// Adds count bytes to sums[0..channels), each to its channel's; `channel` is that of the first
// byte, and becomes that of the byte after the last, so that pixels may come in pieces.
inline void addChannelSums(const std::uint8_t* bytes, std::size_t count, std::uint32_t channels, std::uint32_t& channel,
                           std::uint64_t* sums) noexcept {
    for (; count != 0 && channel != 0; --count, ++bytes) {
        sums[channel] += *bytes;
        if (++channel == channels) channel = 0;
    }
    const std::size_t pixels = count / channels;
    switch (channels) {
        case 1: detail::addWholePixels<1>(bytes, pixels, sums); break;
        case 2: detail::addWholePixels<2>(bytes, pixels, sums); break;
        case 3: detail::addWholePixels<3>(bytes, pixels, sums); break;
        case 4: detail::addWholePixels<4>(bytes, pixels, sums); break;
        default:
            for (std::size_t i = 0; i < pixels * channels; ++i) sums[i % channels] += bytes[i];
    }
    bytes += pixels * channels;
    for (count -= pixels * channels; count != 0; --count, ++bytes) sums[channel++] += *bytes;
}

}  // namespace tavok
