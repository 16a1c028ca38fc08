// Sums of pixel bytes per channel, where the channels of each pixel lie side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Bytes summed lane by lane, so that whole groups add as vectors: lane j of the 16 x channels
// takes every byte whose offset in its group is j, and channel k's sum is that of lanes k,
// k + channels, ... For 1 to 4 channels.
class LaneSums {
public:
    static constexpr std::uint32_t kMostChannels = 4;
    // A lane takes at most 255 per group: flushed before 16 bits overflow. Narrow lanes make
    // twice as many per vector.
    static constexpr std::size_t kMostGroups = 257;

    explicit LaneSums(std::uint32_t channels) noexcept : channels_(channels) {}

    std::size_t groupBytes() const noexcept { return std::size_t{16} * channels_; }

    // Adds `blocks` runs of `groups` whole groups each, the runs `stride` bytes apart; at most
    // kMostGroups groups in all.
    void add(const std::uint8_t* bytes, std::size_t blocks, std::size_t stride, std::size_t groups) noexcept {
        if (added_ + blocks * groups > kMostGroups) flush();
        switch (channels_) {
            case 1: addBlocks<1>(bytes, blocks, stride, groups); break;
            case 2: addBlocks<2>(bytes, blocks, stride, groups); break;
            case 3: addBlocks<3>(bytes, blocks, stride, groups); break;
            default: addBlocks<4>(bytes, blocks, stride, groups); break;
        }
        added_ += blocks * groups;
    }

    // Where the lanes' sums go: the sums of the channels. A new target takes over once the
    // lanes are flushed into the old one.
    void target(std::uint64_t* sums) noexcept {
        if (sums == sums_) return;
        flush();
        sums_ = sums;
    }

    void flush() noexcept {
        if (added_ == 0) return;
        for (std::uint32_t k = 0; k < channels_; ++k)
            for (std::size_t j = k; j < groupBytes(); j += channels_) sums_[k] += lanes_[j];
        std::fill(lanes_, lanes_ + groupBytes(), std::uint16_t{0});
        added_ = 0;
    }

private:
    template <std::uint32_t Channels>
    void addBlocks(const std::uint8_t* bytes, std::size_t blocks, std::size_t stride, std::size_t groups) noexcept {
        constexpr std::size_t kWidth = std::size_t{16} * Channels;
        // In a local array the lanes stay in registers: the bytes could alias the member. A
        // copy of known size is inlined, where std::copy becomes a call to memmove.
        std::uint16_t lanes[kWidth];
        std::memcpy(lanes, lanes_, sizeof lanes);
        for (std::size_t b = 0; b < blocks; ++b, bytes += stride)
            for (std::size_t g = 0; g < groups; ++g)
                for (std::size_t j = 0; j < kWidth; ++j)
                    lanes[j] = static_cast<std::uint16_t>(lanes[j] + bytes[g * kWidth + j]);
        std::memcpy(lanes_, lanes, sizeof lanes);
    }

    std::uint32_t channels_;
    std::uint16_t lanes_[16 * kMostChannels] = {};
    std::size_t added_ = 0;
    std::uint64_t* sums_ = nullptr;
};

}  // namespace tavok
