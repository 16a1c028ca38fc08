// Deciding whether a region splits, from the range of its pixels' energies.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "construction/pixel_energy.hpp"

namespace tavok {

class SplitRule {
public:
    SplitRule(float threshold, std::uint32_t channels) noexcept : threshold_(threshold), channels_(channels) {}

    // Depth 0 is the root, which measures intensity per channel.
    bool splits(EnergyRange range, std::size_t depth) const noexcept {
        // A region of one energy has no spread; its square roots need not be taken.
        if (range.high == range.low) return false;
        float high = std::sqrt(range.high);
        float low = std::sqrt(range.low);
        if (depth == 0) {
            const float channels = static_cast<float>(channels_);
            high = high / channels;
            low = low / channels;
        }
        const float spread = high - low;
        return spread > threshold_;
    }

    // No pixel has more energy than one of all 255s, channels exactly, so the root's spread is
    // at most that pixel's intensity. A threshold that high makes the root one block whatever
    // the image; its children, measured without the division by the channel count, might still
    // split, and would be built only to be thrown away.
    bool rootCannotSplit() const noexcept { return !splits({0.0f, static_cast<float>(channels_)}, 0); }

private:
    const float threshold_;
    const std::uint32_t channels_;
};

}  // namespace tavok
