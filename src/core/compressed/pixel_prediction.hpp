// How a frame predicts its bytes from the bytes painted before them: the median edge detector,
// the colour transform of residuals and the activity contexts (compressed_format.hpp). One
// template codes both ways, so the encoder and the decoder cannot disagree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "compressed/compressed_format.hpp"

namespace tavok {

// The square being painted: row after row of side pixels, channels bytes each.
struct PaintedSquare {
    std::uint8_t* bytes;
    std::size_t rowBytes;
};

inline std::uint8_t medianEdge(int west, int north, int northWest) noexcept {
    const int low = std::min(west, north);
    const int high = std::max(west, north);
    if (northWest >= high) return static_cast<std::uint8_t>(low);
    if (northWest <= low) return static_cast<std::uint8_t>(high);
    return static_cast<std::uint8_t>(west + north - northWest);
}

// The channel group of channel k, out of min(channels, 4) groups.
inline unsigned channelGroup(unsigned k) noexcept { return k < 3 ? k : 3; }
inline unsigned channelGroups(unsigned channels) noexcept { return std::min(channels, 4u); }

inline unsigned activityContext(unsigned activity, unsigned measuredChannels) noexcept {
    const unsigned perChannel = measuredChannels == 0 ? 0 : activity / measuredChannels;
    return perChannel <= 2 ? 0 : perChannel <= 8 ? 1 : perChannel <= 24 ? 2 : 3;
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

// The neighbours of the pixel at cur, row py and column px of the square: the edge rules make
// a missing neighbour repeat one that is there, and the first pixel predict from zeros.
struct Neighbours {
    const std::uint8_t* west;
    const std::uint8_t* north;
    const std::uint8_t* northWest;
};

inline Neighbours neighboursOf(const std::uint8_t* cur, std::size_t py, std::size_t px, std::size_t rowBytes,
                               std::size_t channels, const std::uint8_t* zeros) noexcept {
    if (px > 0) {
        const std::uint8_t* west = cur - channels;
        if (py == 0) return {west, west, west};
        return {west, cur - rowBytes, cur - rowBytes - channels};
    }
    if (py > 0) return {cur - rowBytes, cur - rowBytes, cur - rowBytes};
    return {zeros, zeros, zeros};
}

// Where the pixel residuals go while encoding: each residual, and beside it the stream it
// belongs to (one per context and channel group), sorted into streams once the frame is coded;
// and where they come from while decoding, one cursor per stream.
struct ResidualStreams {
    std::uint8_t* residuals;
    std::uint8_t* streamOfResidual;
    const std::uint8_t* next[kContexts * 4];
    const std::uint8_t* end[kContexts * 4];
};

// Codes the pixel block of side ppb whose top-left pixel lies at row top, column left of the
// square. Encoding reads record and appends residuals to streams; decoding takes residuals
// from streams and writes the pixels to record. Both paint the square. kChannels is the count
// when known at compile time, else 0 and channels says. Returns false when a stream runs dry.
template <bool kDecode, unsigned kChannels>
bool codePixelBlock(const PaintedSquare& square, std::size_t top, std::size_t left, std::uint32_t ppb,
                    unsigned runtimeChannels, std::uint8_t* record, ResidualStreams& streams,
                    const std::uint8_t* zeros) {
    const unsigned channels = kChannels != 0 ? kChannels : runtimeChannels;
    // Pixels without channels hold no bytes, however many of them there are.
    if (channels == 0) return true;
    const unsigned groups = channelGroups(channels);
    const unsigned measured = std::min(channels, 3u);
    std::uint8_t residual[256];
    std::uint8_t prediction[256];
    for (std::size_t y = 0; y < ppb; ++y) {
        std::uint8_t* cur = square.bytes + (top + y) * square.rowBytes + left * channels;
        for (std::size_t x = 0; x < ppb; ++x, cur += channels, record += channels) {
            const Neighbours around = neighboursOf(cur, top + y, left + x, square.rowBytes, channels, zeros);
            unsigned activity = 0;
            for (unsigned k = 0; k < measured; ++k)
                activity += static_cast<unsigned>(std::abs(around.west[k] - around.northWest[k]) +
                                                  std::abs(around.north[k] - around.northWest[k]));
            const unsigned stream = activityContext(activity, measured) * groups;
            // Channels beyond 256 are rare enough to code in pieces of 256.
            for (unsigned first = 0; first < channels; first += 256) {
                const unsigned count = std::min(channels - first, 256u);
                for (unsigned k = 0; k < count; ++k)
                    prediction[k] = medianEdge(around.west[first + k], around.north[first + k],
                                               around.northWest[first + k]);
                if constexpr (kDecode) {
                    for (unsigned k = 0; k < count; ++k) {
                        const unsigned s = stream + channelGroup(first + k);
                        if (streams.next[s] == streams.end[s]) return false;
                        residual[k] = *streams.next[s]++;
                    }
                    if (first == 0) inverseColour(residual, channels);
                    for (unsigned k = 0; k < count; ++k)
                        cur[first + k] = record[first + k] = static_cast<std::uint8_t>(residual[k] + prediction[k]);
                } else {
                    for (unsigned k = 0; k < count; ++k)
                        residual[k] = static_cast<std::uint8_t>(record[first + k] - prediction[k]);
                    if (first == 0) forwardColour(residual, channels);
                    for (unsigned k = 0; k < count; ++k) {
                        *streams.residuals++ = residual[k];
                        *streams.streamOfResidual++ = static_cast<std::uint8_t>(stream + channelGroup(first + k));
                    }
                    for (unsigned k = 0; k < count; ++k) cur[first + k] = record[first + k];
                }
            }
        }
    }
    return true;
}

}  // namespace tavok
