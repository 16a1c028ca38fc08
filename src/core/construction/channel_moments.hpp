// The sums of each channel's values and of their squares over some pixels: enough to give a
// block of one colour its average and its squared error without the pixels themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/image_view.hpp"

namespace tavok {

struct ChannelMoments {
    explicit ChannelMoments(std::size_t channels = 0) : sums(channels, 0), squares(channels, 0) {}

    void add(const ChannelMoments& other);
    // error[k] = the sum over the pixels of (v_k - colour[k])^2.
    void squaredErrorOf(const std::uint8_t* colour, std::uint64_t* error) const;

    std::vector<std::uint64_t> sums;
    std::vector<std::uint64_t> squares;
    std::uint64_t pixels = 0;
};

// The moments of every pixel of the image, read through its strides.
ChannelMoments channelMoments(const ImageView& image);

}  // namespace tavok
