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
#include <vector>

#include "compressed/compressed_format.hpp"

namespace tavok {

// The square being painted: row after row of pixels, channels bytes each.
struct PaintedSquare {
    std::uint8_t* bytes;
    std::size_t rowBytes;
};

// The median of west, north and west + north - northWest: the gradient clamped between west
// and north. Written on bytes alone (the gradient wraps only where it is clamped), so that a
// row of them vectorises.
inline std::uint8_t medianEdge(std::uint8_t west, std::uint8_t north, std::uint8_t northWest) noexcept {
    const std::uint8_t low = std::min(west, north);
    const std::uint8_t high = std::max(west, north);
    const auto gradient = static_cast<std::uint8_t>(west + north - northWest);
    return northWest >= high ? low : (northWest <= low ? high : gradient);
}

// The smaller and the larger of two ints without branches: compilers turn std::min and
// std::max into branches here, which residuals of photos mispredict half the time. A
// conditional move on x86-64, a sign mask elsewhere.
inline int smallerOf(int a, int b) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    asm("cmpl %1, %0\n\tcmovg %1, %0" : "+r"(a) : "r"(b) : "cc");
    return a;
#else
    const int difference = a - b;
    return b + (difference & (difference >> 31));
#endif
}
inline int largerOf(int a, int b) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    asm("cmpl %1, %0\n\tcmovl %1, %0" : "+r"(a) : "r"(b) : "cc");
    return a;
#else
    const int difference = a - b;
    return a - (difference & (difference >> 31));
#endif
}

// The same median on ints, for one pixel at a time, without branches.
inline std::uint8_t medianEdgeOfOne(int west, int north, int northWest) noexcept {
    const int low = smallerOf(west, north);
    const int high = largerOf(west, north);
    return static_cast<std::uint8_t>(smallerOf(largerOf(west + north - northWest, low), high));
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

// A pixel's kind: its context, plus kFlat when its activity is 0.
constexpr std::uint8_t kFlat = 4;

// What encoding a stretch writes: each regular pixel's residuals straight into the streams of
// its context (stream c * G + g, grown before each stretch to hold it whole), and the run
// lengths; kinds and residuals are rows of scratch, a square's width long. Unless inOrder is
// nullptr, the residuals go there too, pixel after pixel (room for all of them).
struct ResidualOutput {
    std::vector<std::uint8_t>* streams;
    std::size_t used[kContexts * 4];
    std::uint8_t* runs;
    std::uint8_t* kinds;
    std::uint8_t* residuals;
    std::uint8_t* inOrder;
};

// Where decoding a stretch reads: one cursor per stream (context c, group g at c * G + g) and
// the run lengths. Cursors may pass their ends inside a stretch, into padding; the caller
// checks them after it. kinds is a row of scratch, a square's width long.
struct ResidualInput {
    const std::uint8_t* next[kContexts * 4];
    const std::uint8_t* end[kContexts * 4];
    const std::uint8_t* runs;
    const std::uint8_t* runsEnd;
    std::uint8_t* kinds;
};

inline bool samePixel(const std::uint8_t* a, const std::uint8_t* b, unsigned channels) noexcept {
    for (unsigned k = 0; k < channels; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

inline unsigned absoluteDifference(std::uint8_t a, std::uint8_t b) noexcept {
    return a > b ? unsigned(a - b) : unsigned(b - a);
}

// The kinds of pixels x0 to x1 of row y, from the row above alone: the activity |N-NW| + |NE-N|
// over the first measured channels, where a missing NW or NE is N. The row above is known
// before the row is coded, so this pass does not wait on the row's own pixels.
template <unsigned kChannels>
void rowKinds(const PaintedSquare& square, std::size_t width, std::size_t y, std::size_t x0, std::size_t x1,
              unsigned runtimeChannels, std::uint8_t* kinds) noexcept {
    if (y == 0) {
        std::memset(kinds + x0, kFlat, x1 - x0);
        return;
    }
    const unsigned channels = kChannels != 0 ? kChannels : runtimeChannels;
    constexpr unsigned kMeasured = kChannels < 3 ? kChannels : 3;
    const unsigned measured = kChannels != 0 ? kMeasured : std::min(channels, 3u);
    const std::uint8_t* above = square.bytes + (y - 1) * square.rowBytes;
    // The activity of pixel x is edge(x) + edge(x + 1), where edge(x) is the difference of
    // pixels x - 1 and x of the row above: each edge is measured once, as the east one of a
    // pixel and then the west one of the next. A missing neighbour has no edge.
    auto edge = [&](std::size_t x) {
        const std::uint8_t* pixel = above + x * channels;
        const std::uint8_t* before = pixel - channels;
        unsigned sum = 0;
        for (unsigned k = 0; k < measured; ++k) sum += absoluteDifference(pixel[k], before[k]);
        return sum;
    };
    auto setKind = [&](std::size_t x, unsigned activity) {
        kinds[x] = static_cast<std::uint8_t>(activityContext(activity, measured) | (activity == 0 ? kFlat : 0));
    };
    unsigned west = x0 == 0 ? 0 : edge(x0);
    const std::size_t last = std::min(x1, width - 1);
    std::size_t x = x0;
    for (; x < last; ++x) {
        const unsigned east = edge(x + 1);
        setKind(x, west + east);
        west = east;
    }
    if (x < x1) setKind(x, west);
}

// The residuals (byte minus prediction) of the bytes of pixels x0 to x1 of row y, before the
// colour transform. The encoder knows every pixel, so the row is one pass without a chain.
template <unsigned kChannels>
void rowResiduals(const PaintedSquare& square, std::size_t y, std::size_t x0, std::size_t x1, unsigned runtimeChannels,
                  const std::uint8_t* zeros, std::uint8_t* out) noexcept {
    const std::size_t channels = kChannels != 0 ? kChannels : runtimeChannels;
    const std::uint8_t* row = square.bytes + y * square.rowBytes;
    std::size_t first = x0 * channels;
    const std::size_t last = x1 * channels;
    if (y == 0) {
        // West alone; the square's first pixel from zeros.
        if (x0 == 0) {
            for (std::size_t k = 0; k < channels; ++k) out[k] = static_cast<std::uint8_t>(row[k] - zeros[k]);
            first = channels;
        }
        for (std::size_t i = first; i < last; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - channels]);
        return;
    }
    const std::uint8_t* above = row - square.rowBytes;
    if (x0 == 0) {
        // North alone in the left column.
        for (std::size_t k = 0; k < channels; ++k) out[k] = static_cast<std::uint8_t>(row[k] - above[k]);
        first = channels;
    }
    for (std::size_t i = first; i < last; ++i)
        out[i] = static_cast<std::uint8_t>(row[i] - medianEdge(row[i - channels], above[i], above[i - channels]));
}

// Decodes a stretch of a row below the top one, for 1, 3 or 4 channels: west and north-west
// stay in registers from pixel to pixel. Same rules as codeStretch, which calls it.
template <unsigned kChannels, bool kInPixelOrder>
bool decodeStretchBelowTop(std::uint8_t* row, std::size_t rowBytes, std::size_t x0, std::size_t x1,
                           const std::uint8_t* kinds, ResidualInput& in) {
    constexpr unsigned kGroups = kChannels < 4 ? kChannels : 4;
    const std::uint8_t* above = row - rowBytes;
    int west[kChannels];
    int northWest[kChannels];
    // In the left column west and north-west are north, whose median is north.
    const std::size_t from = x0 == 0 ? 0 : x0 - 1;
    for (unsigned k = 0; k < kChannels; ++k) {
        west[k] = x0 == 0 ? above[k] : row[from * kChannels + k];
        northWest[k] = above[from * kChannels + k];
    }
    const std::uint8_t* next[kContexts * kGroups];
    std::copy(in.next, in.next + kContexts * kGroups, next);
    const std::uint8_t* runs = in.runs;
    bool runAllowed = true;
    std::size_t x = x0;
    while (x < x1) {
        std::uint8_t* cur = row + x * kChannels;
        const std::uint8_t* north = above + x * kChannels;
        const std::uint8_t kind = kinds[x];
        if ((kind & kFlat) != 0 && runAllowed) {
            bool same = true;
            for (unsigned k = 0; k < kChannels; ++k) same = same && west[k] == north[k];
            if (same) {
                const std::size_t room = x1 - x;
                std::size_t length = 0;
                for (;;) {
                    if (runs == in.runsEnd) return false;
                    const std::uint8_t piece = *runs++;
                    length += piece;
                    if (length > room) return false;
                    if (piece != 255) break;
                }
                for (std::size_t i = 0; i < length; ++i)
                    for (unsigned k = 0; k < kChannels; ++k)
                        cur[i * kChannels + k] = static_cast<std::uint8_t>(west[k]);
                x += length;
                if (length != 0)
                    for (unsigned k = 0; k < kChannels; ++k) northWest[k] = north[(length - 1) * kChannels + k];
                runAllowed = false;
                continue;
            }
        }
        runAllowed = true;
        int residual[kChannels];
        if constexpr (kInPixelOrder) {
            for (unsigned k = 0; k < kChannels; ++k) residual[k] = next[0][k];
            next[0] += kChannels;
        } else {
            const unsigned stream = (kind & 3u) * kGroups;
            for (unsigned k = 0; k < kChannels; ++k) residual[k] = *next[stream + k]++;
        }
        if constexpr (kChannels >= 3) {
            const int green = residual[0];
            residual[0] = residual[1] + green;
            residual[1] = green;
            residual[2] += green;
        }
        for (unsigned k = 0; k < kChannels; ++k) {
            const int value = (residual[k] + medianEdgeOfOne(west[k], north[k], northWest[k])) & 255;
            cur[k] = static_cast<std::uint8_t>(value);
            west[k] = value;
            northWest[k] = north[k];
        }
        ++x;
    }
    std::copy(next, next + kContexts * kGroups, in.next);
    in.runs = runs;
    return true;
}

// Codes pixels x0 to x1 of row y of the square, which is width pixels wide. Encoding reads the
// square and appends to out; decoding reads in and writes the square. kChannels is the count
// when known at compile time, else 0 and channels says; zeros holds at least channels zero
// bytes. Decoding with kInPixelOrder reads every regular pixel's residuals from the first
// stream, pixel after pixel, whatever its context; encoding writes them there as well as into
// the streams of their contexts when out.inOrder is set. Returns false when a run overruns the
// stretch or the run lengths run dry.
template <bool kDecode, unsigned kChannels, bool kInPixelOrder>
bool codeStretch(const PaintedSquare& square, std::size_t width, std::size_t y, std::size_t x0, std::size_t x1,
                 unsigned runtimeChannels, const std::uint8_t* zeros, ResidualOutput& out, ResidualInput& in) {
    const unsigned channels = kChannels != 0 ? kChannels : runtimeChannels;
    const unsigned groups = channelGroups(channels);
    const std::size_t rowBytes = square.rowBytes;
    std::uint8_t* row = square.bytes + y * rowBytes;
    std::uint8_t* const kinds = kDecode ? in.kinds : out.kinds;
    rowKinds<kChannels>(square, width, y, x0, x1, channels, kinds);
    if constexpr (kDecode && kChannels != 0)
        if (y > 0) return decodeStretchBelowTop<kChannels, kInPixelOrder>(row, rowBytes, x0, x1, kinds, in);
    // Cursors in locals: stores through byte pointers would otherwise make the compiler reload
    // them after every pixel.
    std::uint8_t* write[kContexts * 4];
    const std::uint8_t* next[kContexts * 4];
    std::uint8_t* runs = out.runs;
    std::uint8_t* inOrder = out.inOrder;
    const std::uint8_t* runsIn = in.runs;
    const std::uint8_t* residualRow = out.residuals;
    if constexpr (kDecode) {
        std::copy(in.next, in.next + kContexts * groups, next);
    } else {
        rowResiduals<kChannels>(square, y, x0, x1, channels, zeros, out.residuals);
        for (std::size_t at = x0 * channels; at < x1 * channels; at += channels)
            forwardColour(out.residuals + at, channels);
        for (unsigned s = 0; s < kContexts * groups; ++s) {
            const std::size_t most = (x1 - x0) * (s % groups < 3 ? 1 : channels - 3);
            std::vector<std::uint8_t>& stream = out.streams[s];
            if (stream.size() - out.used[s] < most) stream.resize(std::max(2 * stream.size(), out.used[s] + most));
            write[s] = stream.data() + out.used[s];
        }
    }
    bool runAllowed = true;
    std::size_t x = x0;
    while (x < x1) {
        std::uint8_t* cur = row + x * channels;
        const std::uint8_t kind = kinds[x];
        if ((kind & kFlat) != 0 && runAllowed) {
            // A missing neighbour repeats one that is there; the first pixel predicts from zeros.
            const std::uint8_t* north = y > 0 ? cur - rowBytes : (x > 0 ? cur - channels : zeros);
            const std::uint8_t* west = x > 0 ? cur - channels : north;
            if (samePixel(west, north, channels)) {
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
        }
        runAllowed = true;
        const unsigned stream = (kind & 3u) * groups;
        if constexpr (kDecode && kInPixelOrder) {
            for (unsigned k = 0; k < channels; ++k) cur[k] = *next[0]++;
        } else if constexpr (kDecode) {
            for (unsigned k = 0; k < channels; ++k) cur[k] = *next[stream + channelGroup(k)]++;
        }
        if constexpr (kDecode) {
            inverseColour(cur, channels);
            if (y == 0) {
                const std::uint8_t* west = x > 0 ? cur - channels : zeros;
                for (unsigned k = 0; k < channels; ++k) cur[k] = static_cast<std::uint8_t>(cur[k] + west[k]);
            } else if (x == 0) {
                for (unsigned k = 0; k < channels; ++k)
                    cur[k] = static_cast<std::uint8_t>(cur[k] + (cur - rowBytes)[k]);
            } else {
                const std::uint8_t* west = cur - channels;
                const std::uint8_t* north = cur - rowBytes;
                const std::uint8_t* northWest = north - channels;
                for (unsigned k = 0; k < channels; ++k)
                    cur[k] = static_cast<std::uint8_t>(cur[k] + medianEdgeOfOne(west[k], north[k], northWest[k]));
            }
        } else {
            // The residuals of the row are colour-transformed already.
            const std::uint8_t* from = residualRow + x * channels;
            if constexpr (kChannels == 1) {
                *write[stream]++ = from[0];
            } else {
                const unsigned head = std::min(channels, 3u);
                for (unsigned k = 0; k < head; ++k) *write[stream + k]++ = from[k];
                for (unsigned k = 3; k < channels; ++k) *write[stream + 3]++ = from[k];
            }
            if (inOrder != nullptr) {
                std::memcpy(inOrder, from, channels);
                inOrder += channels;
            }
        }
        ++x;
    }
    if constexpr (kDecode) {
        std::copy(next, next + kContexts * groups, in.next);
        in.runs = runsIn;
    } else {
        for (unsigned s = 0; s < kContexts * groups; ++s)
            out.used[s] = static_cast<std::size_t>(write[s] - out.streams[s].data());
        out.runs = runs;
        out.inOrder = inOrder;
    }
    return true;
}

}  // namespace tavok
