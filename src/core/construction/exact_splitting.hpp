// Splitting every region whose pixels are not all the same in every channel: a block that
// stays whole stands for pixels of its one colour only, so the tree renders back the canvas
// exactly. The margin is black like any other pixel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "construction/canvas_reader.hpp"
#include "construction/uniform_squares.hpp"

namespace tavok {

class ExactSplitting {
public:
    // Whether any two of a region's pixels differ.
    struct Measure {
        bool differs;
        void widen(Measure other) noexcept { differs = differs || other.differs; }
    };

    ExactSplitting(std::uint32_t channels, std::uint32_t pixelsPerBlock)
        : channels_(channels),
          pixelsPerBlock_(pixelsPerBlock),
          packUniform_(uniformPackerFor(pixelsPerBlock, channels)) {}

    bool rootCannotSplit() const noexcept { return false; }

    // The colours of the children, margin or not, are compared by widenByChildSums.
    Measure regionStart(bool) const noexcept { return {false}; }

    // Packs the pixel block whose rows start stride bytes apart at source into out.
    Measure packSquare(std::uint8_t* out, const std::uint8_t* source, std::ptrdiff_t stride) const {
        return {!packUniform_(out, source, stride, pixelsPerBlock_, channels_)};
    }
    // Packed pixels are all the same when their bytes equal themselves shifted by one pixel.
    Measure measure(const std::uint8_t* pixels, std::size_t pixelCount) const noexcept {
        return {std::memcmp(pixels, pixels + channels_, (pixelCount - 1) * channels_) != 0};
    }
    // A pixel block read row by row through rowBuffer: each row against the first. Fills sums
    // only when the block is of one colour.
    Measure measureByRows(const CanvasReader& reader, std::uint64_t row, std::uint64_t column, std::uint64_t* sums,
                          std::vector<std::uint8_t>& rowBuffer) const {
        const std::size_t rowBytes = std::size_t{pixelsPerBlock_} * channels_;
        rowBuffer.resize(2 * rowBytes);
        std::uint8_t* const first = rowBuffer.data();
        std::uint8_t* const current = first + rowBytes;
        reader.copySquareRow(first, row, column);
        if (measure(first, pixelsPerBlock_).differs) return {true};
        for (std::uint32_t y = 1; y < pixelsPerBlock_; ++y) {
            reader.copySquareRow(current, row + y, column);
            if (std::memcmp(current, first, rowBytes) != 0) return {true};
        }
        const std::uint64_t area = std::uint64_t{pixelsPerBlock_} * pixelsPerBlock_;
        for (std::size_t k = 0; k < channels_; ++k) sums[k] = first[k] * area;
        return {false};
    }

    // Children of one colour each, all of one side, are of one colour together exactly when
    // their sums are equal. Children left out because they are all margin are black, so the
    // others must sum to nothing.
    void widenByChildSums(Measure& measure, const std::uint64_t* childSums, std::size_t childCount,
                          bool withMargin) const noexcept {
        if (measure.differs) return;
        const std::uint64_t* const end = childSums + childCount * channels_;
        measure.differs = withMargin ? std::any_of(childSums, end, [](std::uint64_t sum) { return sum != 0; })
                                     : !std::equal(childSums + channels_, end, childSums);
    }

    bool splits(Measure measure, std::size_t) const noexcept { return measure.differs; }

private:
    std::uint32_t channels_;
    std::uint32_t pixelsPerBlock_;
    UniformPacker packUniform_;
};

}  // namespace tavok
