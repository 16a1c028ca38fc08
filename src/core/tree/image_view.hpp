// A read-only view of a (rows, columns, channels) byte image with arbitrary strides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavok {

struct ImageView {
    const std::uint8_t* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::size_t channels = 0;
    // Byte distances between neighbouring rows, columns and channels; any sign.
    std::ptrdiff_t rowStride = 0;
    std::ptrdiff_t columnStride = 0;
    std::ptrdiff_t channelStride = 0;

    const std::uint8_t* pixel(std::size_t row, std::size_t column) const noexcept {
        return data + static_cast<std::ptrdiff_t>(row) * rowStride + static_cast<std::ptrdiff_t>(column) * columnStride;
    }
};

}  // namespace tavok
