/*
 * Writes random but repeatable plain block files byte by byte, without going through the tree
 * builder. The side is worked out from the shape and goes into the header, then the records follow
 * in depth-first order, then the optional trailer. The generator is seeded from the shape, so the
 * same shape gives the same bytes and a failing case can be rebuilt from what describe prints.
 */
#include "compressed_samples.hpp"

#include <random>

#include "file/block_format.hpp"
#include "file/image_trailer.hpp"

namespace tavok::testing {

namespace {

class TreeWriter {
public:
    TreeWriter(const TreeShape& shape, std::uint32_t side, std::vector<std::uint8_t>& out)
        : shape_(shape), side_(side), out_(out), random_(shape.seed) {}

    // Writes the record of one square and, for an internal block, those of its children row by row
    // after it. The top and left corner matter only to the pixel values, which continue smoothly
    // across blocks.
    void node(std::uint32_t side, std::uint32_t top, std::uint32_t left) {
        const std::uint32_t ppb = shape_.pixelsPerBlock;
        const std::uint32_t bpb = shape_.blocksPerBlock;
        const bool canSplit = side % bpb == 0 && side / bpb >= ppb;
        // A constant top block would need pixels per block 0 in the header.
        const bool topBlock = side == side_;
        // The top block always takes the first branch that fits, pixel or internal. Below it,
        // picks 0 to 12 do the same, 13 and 14 make a constant block and 15 an empty one.
        const unsigned pick = topBlock ? 0 : random_() % 16;
        if (side == ppb && pick < 13) {
            out_.push_back('B');
            for (std::uint32_t y = 0; y < ppb; ++y)
                for (std::uint32_t x = 0; x < ppb; ++x)
                    for (std::uint32_t k = 0; k < shape_.channels; ++k) out_.push_back(pixel(top + y, left + x, k));
        } else if (canSplit && pick < 13) {
            out_.push_back('I');
            const std::uint32_t child = side / bpb;
            for (std::uint32_t row = 0; row < bpb; ++row)
                for (std::uint32_t column = 0; column < bpb; ++column)
                    node(child, top + row * child, left + column * child);
        } else if (pick < 15) {
            out_.push_back('C');
            for (std::uint32_t k = 0; k < shape_.channels; ++k) out_.push_back(pixel(top, left, k));
        } else {
            out_.push_back('E');
        }
    }

private:
    std::uint8_t pixel(std::uint32_t row, std::uint32_t column, std::uint32_t channel) {
        // Row 4, column 8, channel 1 gives 52 / 4 + 40 = 53, to which noise of 0 to 6 is added;
        // sums past 255 wrap in the cast.
        const std::uint32_t smooth = (row * 3 + column * 5) / 4 + channel * 40;
        return static_cast<std::uint8_t>(smooth + random_() % 7);
    }

    const TreeShape& shape_;
    std::uint32_t side_;
    std::vector<std::uint8_t>& out_;
    std::mt19937 random_;
};

}  // namespace

std::string describe(const TreeShape& shape) {
    return std::to_string(shape.channels) + " channels, ppb " + std::to_string(shape.pixelsPerBlock) + ", bpb " +
           std::to_string(shape.blocksPerBlock) + ", levels " + std::to_string(shape.levels) + ", seed " +
           std::to_string(shape.seed) + (shape.trailer ? ", trailer" : "");
}

std::vector<std::uint8_t> randomBlockFile(const TreeShape& shape) {
    // A constant top block has no pixel size to start from, so its side grows from 1: three levels
    // of 2 give 8.
    std::uint32_t side = shape.pixelsPerBlock == 0 ? 1 : shape.pixelsPerBlock;
    for (std::uint32_t level = 0; level < shape.levels; ++level) side *= shape.blocksPerBlock;
    const auto header = encodeHeader(side, shape.channels, shape.pixelsPerBlock, shape.blocksPerBlock);
    std::vector<std::uint8_t> out(header.begin(), header.end());
    if (shape.pixelsPerBlock == 0) {
        out.push_back('C');
        for (std::uint32_t k = 0; k < shape.channels; ++k) out.push_back(static_cast<std::uint8_t>(shape.seed + k));
    } else {
        TreeWriter(shape, side, out).node(side, 0, 0);
    }
    if (shape.trailer) {
        // The image is declared as large as the canvas, so it has no margin.
        const auto trailer = encodeImageTrailer(SourceImage{side, side, 0.0f, SplitMode::Spread});
        out.insert(out.end(), trailer.begin(), trailer.end());
    }
    return out;
}

}  // namespace tavok::testing
