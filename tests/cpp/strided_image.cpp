/*
 * Builds test images with arbitrary strides and reads them back. makeStridedImage works out a
 * positive step for each axis, sizes the buffer from those steps, and only then negates the
 * reversed axes and moves the view's data pointer to match. StridedImage::at follows the resulting
 * signed strides, while patchyBytes supplies repeatable fill. The view points into storage owned
 * by the same StridedImage, so it must not outlive it.
 */
#include "strided_image.hpp"

#include <algorithm>

namespace tavok::testing {

std::uint8_t StridedImage::at(std::size_t row, std::size_t column, std::size_t channel) const {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(row) * view.rowStride +
                                  static_cast<std::ptrdiff_t>(column) * view.columnStride +
                                  static_cast<std::ptrdiff_t>(channel) * view.channelStride;
    return view.data[offset];
}

std::vector<std::uint8_t> patchyBytes(std::size_t count, std::uint32_t seed) {
    const std::uint8_t levels[] = {0, 0, 0, 0, 17, 128, 200, 255};
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte of the state, since the low bits of a generator modulo 2^32 repeat
        // after short periods.
        byte = levels[(seed >> 24) % 8];
    }
    return bytes;
}

StridedImage makeStridedImage(std::size_t rows, std::size_t columns, std::size_t channels, const Layout& layout,
                              const std::vector<std::uint8_t>& fill) {
    const std::array<std::size_t, 3> extent{rows, columns, channels};
    std::array<std::size_t, 3> step{};
    std::size_t next = layout.elementStep;
    for (int i = 0; i < 3; ++i) {
        const int axis = layout.innermostFirst[static_cast<std::size_t>(i)];
        step[static_cast<std::size_t>(axis)] = next;
        next = next * std::max<std::size_t>(extent[static_cast<std::size_t>(axis)], 1) +
               (i < 2 ? layout.padding[static_cast<std::size_t>(i)] : 0);
    }
    // Done after the loop, so the axes outside this one keep their spacing; the zero step also
    // makes its reach zero.
    if (layout.broadcastAxis >= 0) step[static_cast<std::size_t>(layout.broadcastAxis)] = 0;

    // The reach of each axis: the bytes between its first and its last element.
    std::array<std::size_t, 3> reach{};
    std::size_t size = 1;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        reach[axis] = (std::max<std::size_t>(extent[axis], 1) - 1) * step[axis];
        size += reach[axis];
    }

    StridedImage image;
    image.storage.reset(new std::uint8_t[size]);
    image.storageSize = size;
    for (std::size_t i = 0; i < size; ++i) image.storage[i] = fill.empty() ? 0 : fill[i % fill.size()];

    std::array<std::ptrdiff_t, 3> stride{};
    std::size_t start = 0;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        stride[axis] = static_cast<std::ptrdiff_t>(step[axis]);
        if (layout.reversed[axis]) {
            stride[axis] = -stride[axis];
            // A reversed axis starts at its far end. With reversedAndPadded, 2 rows, 3 columns and
            // 2 channels have steps 26, 7 and 2: size is 1 + 26 + 14 + 2 = 43 and start is 26 + 14
            // = 40, so pixel (1, 2) begins at byte 0.
            start += reach[axis];
        }
    }
    image.view.data = image.storage.get() + start;
    image.view.rows = rows;
    image.view.columns = columns;
    image.view.channels = channels;
    image.view.rowStride = stride[kRows];
    image.view.columnStride = stride[kColumns];
    image.view.channelStride = stride[kChannels];
    return image;
}

}  // namespace tavok::testing
