// How a frame predicts its bytes from the bytes painted before them: the median edge detector,
// the colour transform of residuals, the activity contexts and the runs (compressed_format.hpp).
// One template codes a stretch of a row both ways, so the encoder and the decoder cannot
// disagree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compressed/compressed_format.hpp"

namespace tavok {

// The square being painted: row after row of pixels, channels bytes each.
struct PaintedSquare {
    std::uint8_t* bytes;
    std::size_t rowBytes;
};

// The median of west, north and west + north - northWest: the gradient clamped between west
// and north, without branches.
inline std::uint8_t medianEdge(int west, int north, int northWest) noexcept {
    const int low = std::min(west, north);
    const int high = std::max(west, north);
    return static_cast<std::uint8_t>(std::min(std::max(west + north - northWest, low), high));
}

// The channel group of channel k, out of min(channels, 4) groups.
inline unsigned channelGroup(unsigned k) noexcept { return k < 3 ? k : 3; }
inline unsigned channelGroups(unsigned channels) noexcept { return std::min(channels, 4u); }

// The context of a pixel whose first min(channels, 3) channels have this activity in all.
inline unsigned activityContext(unsigned activity, unsigned measuredChannels) noexcept {
    return unsigned{activity > 2 * measuredChannels} + unsigned{activity > 8 * measuredChannels} +
           unsigned{activity > 24 * measuredChannels};
}

// The colour transform of one pixel's residuals, and its inverse (both mod 256).
inline void forwardColour(std::uint8_t* residual, unsigned channels) noexcept {
    if (channels != 3 && channels != 4) return;
    const std::uint8_t red = residual[0];
    const std::uint8_t green = residual[1];
    residual[0] = green;
    residual[1] = static_cast<std::uint8_t>(red - green);
    residual[2] = static_cast<std::uint8_t>(residual[2] - green);
}

inline void inverseColour(std::uint8_t* residual, unsigned channels) noexcept {
    if (channels != 3 && channels != 4) return;
    const std::uint8_t green = residual[0];
    residual[0] = static_cast<std::uint8_t>(residual[1] + green);
    residual[1] = green;
    residual[2] = static_cast<std::uint8_t>(residual[2] + green);
}

// What encoding a stretch writes: each regular pixel's residuals (channels bytes) and its
// context, and the run lengths.
struct ResidualOutput {
    std::uint8_t* residuals;
    std::uint8_t* contexts;
    std::uint8_t* runs;
};

// Where decoding a stretch reads: one cursor per stream (context c, group g at c * G + g) and
// the run lengths. Cursors may pass their ends inside a stretch, into padding; the caller
// checks them after it.
struct ResidualInput {
    const std::uint8_t* next[kContexts * 4];
    const std::uint8_t* end[kContexts * 4];
    const std::uint8_t* runs;
    const std::uint8_t* runsEnd;
};

inline bool samePixel(const std::uint8_t* a, const std::uint8_t* b, unsigned channels) noexcept {
    for (unsigned k = 0; k < channels; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

// The activity of the row above a pixel, whose top neighbours are north, north-west and
// north-east: |N-NW| + |NE-N| over its first measured channels. The row above is known before
// the row is decoded, so the contexts of a row do not wait on its pixels.
template <unsigned kMeasured>
unsigned rowAboveActivity(const std::uint8_t* north, const std::uint8_t* northWest, const std::uint8_t* northEast,
                          unsigned measured) noexcept {
    const unsigned count = kMeasured != 0 ? kMeasured : measured;
    unsigned activity = 0;
    for (unsigned k = 0; k < count; ++k)
        activity += static_cast<unsigned>(std::abs(north[k] - northWest[k]) + std::abs(northEast[k] - north[k]));
    return activity;
}

// Codes pixels x0 to x1 of row y of the square, which is width pixels wide. Encoding reads the
// square and appends to out; decoding reads in and writes the square. kChannels is the count
// when known at compile time, else 0 and channels says; zeros holds at least channels zero
// bytes. Returns false when a run overruns the stretch or the run lengths run dry.
template <bool kDecode, unsigned kChannels>
bool codeStretch(const PaintedSquare& square, std::size_t width, std::size_t y, std::size_t x0, std::size_t x1,
                 unsigned runtimeChannels, const std::uint8_t* zeros, ResidualOutput& out, ResidualInput& in) {
    constexpr unsigned kMeasured = kChannels < 3 ? kChannels : 3;
    const unsigned channels = kChannels != 0 ? kChannels : runtimeChannels;
    const unsigned groups = channelGroups(channels);
    const unsigned measured = std::min(channels, 3u);
    const std::size_t rowBytes = square.rowBytes;
    std::uint8_t* row = square.bytes + y * rowBytes;
    // Cursors in locals: stores through byte pointers would otherwise make the compiler reload
    // them after every pixel.
    std::uint8_t* residuals = out.residuals;
    std::uint8_t* contexts = out.contexts;
    std::uint8_t* runs = out.runs;
    const std::uint8_t* next[kContexts * 4];
    const std::uint8_t* runsIn = in.runs;
    if constexpr (kDecode) std::copy(in.next, in.next + kContexts * groups, next);
    bool runAllowed = true;
    std::size_t x = x0;
    while (x < x1) {
        std::uint8_t* cur = row + x * channels;
        // A missing neighbour repeats one that is there; the first pixel predicts from zeros.
        const std::uint8_t* west;
        const std::uint8_t* north;
        const std::uint8_t* northWest;
        unsigned activity = 0;
        if (y > 0) {
            north = cur - rowBytes;
            west = x > 0 ? cur - channels : north;
            northWest = x > 0 ? north - channels : north;
            const std::uint8_t* northEast = x + 1 < width ? north + channels : north;
            activity = rowAboveActivity<kMeasured>(north, northWest, northEast, measured);
        } else {
            west = north = northWest = x > 0 ? cur - channels : zeros;
        }
        if (activity == 0 && runAllowed && samePixel(west, north, channels)) {
            // A run: the pixels from here that repeat the west one, up to the stretch's end.
            const std::size_t room = x1 - x;
            std::size_t length = 0;
            if constexpr (kDecode) {
                for (;;) {
                    if (runsIn == in.runsEnd) return false;
                    const std::uint8_t piece = *runsIn++;
                    length += piece;
                    if (length > room) return false;
                    if (piece != 255) break;
                }
                for (std::size_t i = 0; i < length; ++i) std::memmove(cur + i * channels, west, channels);
            } else {
                while (length < room && samePixel(cur + length * channels, west, channels)) ++length;
                std::size_t left = length;
                for (; left >= 255; left -= 255) *runs++ = 255;
                *runs++ = static_cast<std::uint8_t>(left);
            }
            x += length;
            runAllowed = false;
            continue;
        }
        runAllowed = true;
        const unsigned stream = activityContext(activity, measured) * groups;
        if constexpr (kDecode) {
            for (unsigned k = 0; k < channels; ++k) cur[k] = *next[stream + channelGroup(k)]++;
            inverseColour(cur, channels);
            for (unsigned k = 0; k < channels; ++k)
                cur[k] = static_cast<std::uint8_t>(cur[k] + medianEdge(west[k], north[k], northWest[k]));
        } else {
            for (unsigned k = 0; k < channels; ++k)
                residuals[k] = static_cast<std::uint8_t>(cur[k] - medianEdge(west[k], north[k], northWest[k]));
            forwardColour(residuals, channels);
            residuals += channels;
            *contexts++ = static_cast<std::uint8_t>(stream / groups);
        }
        ++x;
    }
    if constexpr (kDecode) {
        std::copy(next, next + kContexts * groups, in.next);
        in.runs = runsIn;
    } else {
        out.residuals = residuals;
        out.contexts = contexts;
        out.runs = runs;
    }
    return true;
}

}  // namespace tavok
