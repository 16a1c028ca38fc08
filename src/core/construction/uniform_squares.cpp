#include "construction/uniform_squares.hpp"

#include "platform/small_copy.hpp"

namespace tavok {

namespace {

// With the side (Side) and the bytes of a pixel (C) fixed, the rows' copies and comparisons
// compile to a few loads and stores; 0 takes them at run time instead.
template <std::size_t C, std::size_t Side>
bool packUniform(std::uint8_t* out, const std::uint8_t* source, std::ptrdiff_t stride, std::size_t side,
                 std::size_t channels) {
    const std::size_t pixelBytes = C != 0 ? C : channels;
    const std::size_t rows = Side != 0 ? Side : side;
    const std::size_t rowBytes = rows * pixelBytes;
    // One colour when the first row is (it equals itself shifted by one pixel) and every other
    // row equals the first. Rows are compared where they come from: bytes just written in
    // pieces would be read back slowly.
    bool same = equalBytes(source, source + pixelBytes, rowBytes - pixelBytes);
    copyBytes(out, source, rowBytes);
    const std::uint8_t* row = source;
    for (std::size_t y = 1; y < rows; ++y) {
        row += stride;
        same = equalBytes(row, source, rowBytes) && same;
        copyBytes(out + y * rowBytes, row, rowBytes);
    }
    return same;
}

template <std::size_t C>
UniformPacker packerOf(std::size_t side) {
    switch (side) {
        case 4: return packUniform<C, 4>;
        case 8: return packUniform<C, 8>;
        default: return packUniform<C, 0>;
    }
}

}  // namespace

UniformPacker uniformPackerFor(std::size_t side, std::size_t channels) {
    switch (channels) {
        case 1: return packerOf<1>(side);
        case 2: return packerOf<2>(side);
        case 3: return packerOf<3>(side);
        case 4: return packerOf<4>(side);
        default: return packerOf<0>(side);
    }
}

}  // namespace tavok
