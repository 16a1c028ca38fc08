// Packing pixel blocks while telling whether all their pixels are the same in every channel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavok {

// Packs the side x side square whose rows start stride bytes apart at source into out, row
// after row, and returns whether its pixels are all the same.
using UniformPacker = bool (*)(std::uint8_t* out, const std::uint8_t* source, std::ptrdiff_t stride, std::size_t side,
                               std::size_t channels);

// The fastest packer for squares of this side and channel count, chosen once for many squares.
UniformPacker uniformPackerFor(std::size_t side, std::size_t channels);

}  // namespace tavok
