// Images laid out in memory in any order, with padding, reversed axes or a broadcast axis,
// held in a buffer of exactly the bytes the view can reach so that a sanitizer catches any
// read outside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tree/image_view.hpp"

namespace tavok::testing {

enum Axis { kRows = 0, kColumns = 1, kChannels = 2 };

struct Layout {
    std::array<int, 3> innermostFirst{kChannels, kColumns, kRows};
    std::size_t elementStep = 1;           // distance between neighbours on the innermost axis
    std::array<std::size_t, 2> padding{};  // extra bytes after each run of the two inner axes
    std::array<bool, 3> reversed{};        // per axis (rows, columns, channels): negative stride
    int broadcastAxis = -1;                // an axis whose stride is 0, or -1
};

// Channels outermost, then rows, columns innermost.
inline Layout planar() {
    Layout layout;
    layout.innermostFirst = {kColumns, kRows, kChannels};
    return layout;
}

// Every other byte, padded after each row and plane, rows and columns reversed.
inline Layout reversedAndPadded() {
    Layout layout;
    layout.elementStep = 2;
    layout.padding = {3, 5};
    layout.reversed = {true, true, false};
    return layout;
}

struct StridedImage {
    std::unique_ptr<std::uint8_t[]> storage;
    std::size_t storageSize = 0;
    ImageView view;

    // Channel k of pixel (row, column), found through the strides alone.
    std::uint8_t at(std::size_t row, std::size_t column, std::size_t channel) const;
};

// Bytes from a few levels, so that some regions come out uniform and others do not.
std::vector<std::uint8_t> patchyBytes(std::size_t count, std::uint32_t seed);

// The storage is filled with fill repeated from its start (zeros when fill is empty).
StridedImage makeStridedImage(std::size_t rows, std::size_t columns, std::size_t channels, const Layout& layout,
                              const std::vector<std::uint8_t>& fill);

}  // namespace tavok::testing
