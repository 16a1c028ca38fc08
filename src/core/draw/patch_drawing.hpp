// Drawing the part of one leaf that lies in a window into the window's C-ordered output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/small_copy.hpp"

namespace tavok {

// Where a patch goes: its top-left pixel in the output, whose rows lie rowBytes apart.
struct PatchTarget {
    std::uint8_t* topLeft;
    std::size_t rowBytes;
    std::size_t channels;
};

// Fills rows x columns pixels with one colour of channels bytes, or with zeros when colour is
// null (an empty block).
inline void fillPatch(const PatchTarget& target, std::size_t rows, std::size_t columns, const std::uint8_t* colour) {
    const std::size_t patchRowBytes = columns * target.channels;
    if (patchRowBytes == 0) return;
    std::uint8_t* const topLeft = target.topLeft;
    if (colour == nullptr) {
        for (std::size_t y = 0; y < rows; ++y) std::memset(topLeft + y * target.rowBytes, 0, patchRowBytes);
        return;
    }
    // Lay one pixel, then double the filled run until the row is full; the other rows copy it.
    std::memcpy(topLeft, colour, target.channels);
    for (std::size_t filled = target.channels; filled < patchRowBytes; filled *= 2)
        std::memcpy(topLeft + filled, topLeft, std::min(filled, patchRowBytes - filled));
    for (std::size_t y = 1; y < rows; ++y) std::memcpy(topLeft + y * target.rowBytes, topLeft, patchRowBytes);
}

// Copies rows x columns pixels whose first row starts at source, rows sourceRowBytes apart.
inline void copyPatch(const PatchTarget& target, std::size_t rows, std::size_t columns, const std::uint8_t* source,
                      std::size_t sourceRowBytes) {
    const std::size_t patchRowBytes = columns * target.channels;
    std::uint8_t* out = target.topLeft;
    for (std::size_t y = 0; y < rows; ++y, source += sourceRowBytes, out += target.rowBytes)
        copyBytes(out, source, patchRowBytes);
}

}  // namespace tavok
