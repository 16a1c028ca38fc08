#include "construction/channel_moments.hpp"

#include <algorithm>

namespace tavok {

namespace {

// 32-bit partial sums vectorise well; a run of this many pixels cannot overflow one
// (2^15 x 255^2 < 2^32).
constexpr std::size_t kRunPixels = std::size_t{1} << 15;

// Channels is fixed for the usual counts of packed pixels, so that the loop keeps every
// channel's sums in registers pixel after pixel; 0 leaves the count and the strides to the run
// time, a channel at a time.
template <std::size_t Channels>
void addRow(const std::uint8_t* pixel, std::size_t count, std::uint64_t* sums, std::uint64_t* squares) {
    for (std::size_t start = 0; start < count; start += kRunPixels) {
        const std::size_t end = std::min(count, start + kRunPixels);
        std::uint32_t sum[Channels] = {};
        std::uint32_t square[Channels] = {};
        for (std::size_t x = start; x < end; ++x) {
            for (std::size_t k = 0; k < Channels; ++k) {
                const std::uint32_t value = pixel[x * Channels + k];
                sum[k] += value;
                square[k] += value * value;
            }
        }
        for (std::size_t k = 0; k < Channels; ++k) {
            sums[k] += sum[k];
            squares[k] += square[k];
        }
    }
}

void addStridedRow(const std::uint8_t* pixel, std::ptrdiff_t columnStride, std::ptrdiff_t channelStride,
                   std::size_t count, std::size_t channels, std::uint64_t* sums, std::uint64_t* squares) {
    for (std::size_t k = 0; k < channels; ++k) {
        const std::uint8_t* channel = pixel + static_cast<std::ptrdiff_t>(k) * channelStride;
        std::uint64_t sum = 0;
        std::uint64_t square = 0;
        for (std::size_t x = 0; x < count; ++x) {
            const std::uint64_t value = channel[static_cast<std::ptrdiff_t>(x) * columnStride];
            sum += value;
            square += value * value;
        }
        sums[k] += sum;
        squares[k] += square;
    }
}

template <std::size_t Channels>
void addRows(const ImageView& image, ChannelMoments& moments) {
    const bool packed = image.channelStride == 1 && image.columnStride == static_cast<std::ptrdiff_t>(image.channels);
    for (std::size_t row = 0; row < image.rows; ++row) {
        const std::uint8_t* first = image.pixel(row, 0);
        if constexpr (Channels != 0) {
            if (packed) {
                addRow<Channels>(first, image.columns, moments.sums.data(), moments.squares.data());
                continue;
            }
        }
        addStridedRow(first, image.columnStride, image.channelStride, image.columns, image.channels,
                      moments.sums.data(), moments.squares.data());
    }
}

}  // namespace

void ChannelMoments::add(const ChannelMoments& other) {
    for (std::size_t k = 0; k < sums.size(); ++k) {
        sums[k] += other.sums[k];
        squares[k] += other.squares[k];
    }
    pixels += other.pixels;
}

void ChannelMoments::squaredErrorOf(const std::uint8_t* colour, std::uint64_t* error) const {
    // sum (v - c)^2 = sum v^2 - 2 c sum v + n c^2, which is never negative: adding before
    // subtracting keeps every step in unsigned integers.
    for (std::size_t k = 0; k < sums.size(); ++k) {
        const std::uint64_t c = colour[k];
        error[k] = squares[k] + pixels * c * c - 2 * c * sums[k];
    }
}

ChannelMoments channelMoments(const ImageView& image) {
    ChannelMoments moments(image.channels);
    moments.pixels = std::uint64_t{image.rows} * image.columns;
    switch (image.channels) {
        case 1: addRows<1>(image, moments); break;
        case 2: addRows<2>(image, moments); break;
        case 3: addRows<3>(image, moments); break;
        case 4: addRows<4>(image, moments); break;
        default: addRows<0>(image, moments); break;
    }
    return moments;
}

}  // namespace tavok
