// Splitting by the spread of intensities (split_rule.hpp): a region is measured by the range of
// its pixels' energies, and a parent's range is the widest of its children's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "construction/canvas_reader.hpp"
#include "construction/pixel_energy.hpp"
#include "construction/pixel_statistics.hpp"
#include "construction/split_rule.hpp"

namespace tavok {

class SpreadSplitting {
public:
    using Measure = EnergyRange;

    SpreadSplitting(float threshold, std::uint32_t channels, std::uint32_t pixelsPerBlock)
        : rule_(threshold, channels),
          channels_(channels),
          pixelsPerBlock_(pixelsPerBlock),
          packSquare_(squarePackerFor(pixelsPerBlock, channels)) {}

    bool rootCannotSplit() const noexcept { return rule_.rootCannotSplit(); }

    // What a region's children widen; margin pixels have no energy.
    Measure regionStart(bool withMargin) const noexcept { return {withMargin ? 0.0f : kAboveAnyEnergy, 0.0f}; }

    // Packs the pixel block whose rows start stride bytes apart at source into out.
    Measure packSquare(std::uint8_t* out, const std::uint8_t* source, std::ptrdiff_t stride) const {
        return packSquare_(out, source, stride, pixelsPerBlock_, channels_);
    }
    Measure measure(const std::uint8_t* pixels, std::size_t pixelCount) const {
        return energyRange(pixels, pixelCount, channels_);
    }
    // A pixel block read row by row through rowBuffer; fills sums whether it splits or not.
    Measure measureByRows(const CanvasReader& reader, std::uint64_t row, std::uint64_t column, std::uint64_t* sums,
                          std::vector<std::uint8_t>& rowBuffer) const {
        const std::uint32_t side = pixelsPerBlock_;
        rowBuffer.resize(std::size_t{side} * channels_);
        std::vector<std::uint64_t> rowSums(channels_);
        std::fill(sums, sums + channels_, 0);
        EnergyRange range{kAboveAnyEnergy, 0.0f};
        for (std::uint32_t y = 0; y < side; ++y) {
            reader.copySquareRow(rowBuffer.data(), row + y, column);
            range.widen(energyRange(rowBuffer.data(), side, channels_));
            channelSums(rowBuffer.data(), side, channels_, rowSums.data());
            for (std::size_t k = 0; k < channels_; ++k) sums[k] += rowSums[k];
        }
        return range;
    }

    // A range says it all: the children's sums add nothing to it.
    void widenByChildSums(Measure&, const std::uint64_t*, std::size_t, bool) const noexcept {}

    bool splits(Measure range, std::size_t depth) const noexcept { return rule_.splits(range, depth); }

private:
    SplitRule rule_;
    std::uint32_t channels_;
    std::uint32_t pixelsPerBlock_;
    SquarePacker packSquare_;
};

}  // namespace tavok
