// What the frame encoder and decoder share: the square a frame paints, which of its cells hold
// pixel blocks, and the raster pass over the stretches of pixel blocks in its rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compressed/frame_codec.hpp"
#include "compressed/pixel_prediction.hpp"
#include "platform/small_copy.hpp"

namespace tavok {

constexpr std::size_t kSectionHeaderBytes = 16;
constexpr unsigned kFixedSections = 3;  // tags, colours, runs

// How a frame's regular pixels put their residuals into streams: by context and channel group,
// or all of them into the first stream in pixel order, which suits matches better.
enum class FrameCoding : std::uint8_t { byContext = 0, inPixelOrder = 1 };

inline std::size_t residualStreams(unsigned channels) { return kContexts * channelGroups(channels); }
// The sections of a frame of this coding: its residual streams are the first streams' sections.
inline std::size_t residualSections(unsigned channels, FrameCoding coding) {
    return coding == FrameCoding::inPixelOrder ? (channels == 0 ? 0 : 1) : residualStreams(channels);
}
inline std::size_t sectionCount(unsigned channels, FrameCoding coding) {
    return kFixedSections + residualSections(channels, coding);
}

// Whether the frame's square is painted, the square, and one byte per cell of pixels per block
// side, 1 where a pixel block lies.
struct Painting {
    bool painted;
    PaintedSquare square;
    std::uint8_t* cells;
    std::size_t cellsPerSide;
};

inline Painting startPainting(const FrameRoot& root, const BlockFileHeader& header, FrameScratch& scratch) {
    const std::uint64_t bytes = std::uint64_t{root.side} * root.side * header.channels;
    // A 'B' root is its own square: nothing to paint beside it.
    if (root.tag == kPixelTag || bytes == 0 || bytes > kMaxPaintedBytes || header.pixelsPerBlock == 0)
        return {false, {nullptr, 0}, nullptr, 0};
    scratch.square.resize(static_cast<std::size_t>(bytes));
    const std::size_t cellsPerSide = root.side / header.pixelsPerBlock;
    scratch.cells.assign(cellsPerSide * cellsPerSide, 0);
    return {
        true, {scratch.square.data(), std::size_t{root.side} * header.channels}, scratch.cells.data(), cellsPerSide};
}

// The most pixels that one stretch of the frame's square can hold: the painted square's side,
// or else a pixel block's row. No pixel block lies in a frame narrower than one, nor in one whose
// records (plainBytes) could not hold one: their rows then need no room, whatever the header
// claims.
inline std::size_t widestStretch(const Painting& painting, const FrameRoot& root, const BlockFileHeader& header,
                                 std::size_t plainBytes) noexcept {
    if (painting.painted) return root.side;
    const std::uint64_t ppb = header.pixelsPerBlock;
    const bool blocksFit = root.tag == kPixelTag || (ppb <= root.side && ppb * header.channels <= plainBytes);
    return blocksFit ? static_cast<std::size_t>(ppb) : 0;
}

// Paints a square of side pixels with colour, or with zeros when colour is nullptr.
inline void paintColour(const Painting& painting, std::size_t top, std::size_t left, std::uint32_t side,
                        const std::uint8_t* colour, unsigned channels) {
    if (!painting.painted) return;
    for (std::size_t y = 0; y < side; ++y) {
        std::uint8_t* row = painting.square.bytes + (top + y) * painting.square.rowBytes + left * channels;
        if (colour == nullptr || channels == 1) {
            std::memset(row, colour == nullptr ? 0 : colour[0], std::size_t{side} * channels);
        } else {
            for (std::size_t x = 0; x < side; ++x) copyBytes(row + x * channels, colour, channels);
        }
    }
}

// The cells of a square to code: cellsPerSide cells of ppb pixels a side, with cells[i] 1 where
// a pixel block lies; cells nullptr for a square that is one pixel block.
struct SquareCells {
    const std::uint8_t* cells;
    std::size_t cellsPerSide;
    std::uint32_t ppb;

    std::size_t width() const { return cells == nullptr ? ppb : cellsPerSide * ppb; }
};

// Codes the pixel-block pixels of a square in raster order, stretch by stretch: the pixels of
// a row that lie in pixel blocks side by side. After each stretch the decoder checks that its
// cursors stayed inside their streams. Returns false at the first stretch that fails.
template <bool kDecode, unsigned kChannels, bool kInPixelOrder>
bool codeSquare(const PaintedSquare& square, const SquareCells& cells, unsigned channels, const std::uint8_t* zeros,
                ResidualOutput& out, ResidualInput& in) {
    auto stretch = [&](std::size_t y, std::size_t x0, std::size_t x1) {
        if (!codeStretch<kDecode, kChannels, kInPixelOrder>(square, cells.width(), y, x0, x1, channels, zeros, out, in))
            return false;
        if constexpr (kDecode)
            for (std::size_t s = 0; s < residualStreams(channels); ++s)
                if (in.next[s] > in.end[s]) return false;
        return true;
    };
    if (cells.cells == nullptr) {
        for (std::size_t y = 0; y < cells.ppb; ++y)
            if (!stretch(y, 0, cells.ppb)) return false;
        return true;
    }
    const std::size_t perSide = cells.cellsPerSide;
    for (std::size_t cellRow = 0; cellRow < perSide; ++cellRow) {
        const std::uint8_t* row = cells.cells + cellRow * perSide;
        for (std::size_t y = cellRow * cells.ppb; y < (cellRow + 1) * cells.ppb; ++y) {
            for (std::size_t first = 0; first < perSide;) {
                if (row[first] == 0) {
                    ++first;
                    continue;
                }
                std::size_t last = first + 1;
                while (last < perSide && row[last] != 0) ++last;
                if (!stretch(y, first * cells.ppb, last * cells.ppb)) return false;
                first = last;
            }
        }
    }
    return true;
}

template <bool kDecode, bool kInPixelOrder>
bool codeSquareOfAnyChannels(const PaintedSquare& square, const SquareCells& cells, unsigned channels,
                             const std::uint8_t* zeros, ResidualOutput& out, ResidualInput& in) {
    // Pixels without channels hold no bytes, however many of them there are.
    switch (channels) {
        case 0: return true;
        case 1: return codeSquare<kDecode, 1, kInPixelOrder>(square, cells, channels, zeros, out, in);
        case 3: return codeSquare<kDecode, 3, kInPixelOrder>(square, cells, channels, zeros, out, in);
        case 4: return codeSquare<kDecode, 4, kInPixelOrder>(square, cells, channels, zeros, out, in);
        default: return codeSquare<kDecode, 0, kInPixelOrder>(square, cells, channels, zeros, out, in);
    }
}

template <bool kDecode>
bool codeSquareInOrder(FrameCoding coding, const PaintedSquare& square, const SquareCells& cells, unsigned channels,
                       const std::uint8_t* zeros, ResidualOutput& out, ResidualInput& in) {
    return coding == FrameCoding::inPixelOrder
               ? codeSquareOfAnyChannels<kDecode, true>(square, cells, channels, zeros, out, in)
               : codeSquareOfAnyChannels<kDecode, false>(square, cells, channels, zeros, out, in);
}

}  // namespace tavok
