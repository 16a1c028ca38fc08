// A large image's tree built a piece at a time. A piece is one square region of the canvas at
// some depth of the tree: its subtree depends only on the image's pixels inside it (the margin
// being black), so it can be built from those pixels alone, in any process and any order, and
// summed up for the levels above it (upper_levels.hpp) in a few numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "construction/canvas_reader.hpp"
#include "construction/channel_moments.hpp"
#include "construction/pixel_energy.hpp"
#include "construction/region_builder.hpp"
#include "construction/spread_splitting.hpp"
#include "tree/block_image.hpp"
#include "tree/image_view.hpp"

namespace tavok {

// A part of the image: its first row and column, and its size.
struct ImageWindow {
    std::uint64_t row;
    std::uint64_t column;
    std::uint64_t rows;
    std::uint64_t columns;
};

// The tree of an image of some shape under some parameters, without its pixels.
class PieceLayout {
public:
    // Throws InvalidParameters, as buildFromImage does, for parameters that make no tree.
    PieceLayout(std::size_t rows, std::size_t columns, std::size_t channels, std::uint32_t pixelsPerBlock,
                std::uint32_t blocksPerBlock, float colorThreshold);

    const TreePlan& plan() const noexcept { return plan_; }
    const SpreadSplitting& splitting() const noexcept { return splitting_; }
    // Where the image lies on the canvas; it reads no pixel.
    const CanvasReader& placement() const noexcept { return placement_; }
    std::size_t channels() const noexcept { return placement_.channels(); }

    // The depth of the tree's regions of this side; InvalidParameters when no level has it.
    std::size_t depthOfSide(std::uint32_t side) const;
    // The part of the image inside a region of the canvas (no rows or columns when none).
    ImageWindow windowOf(const Region& region) const noexcept;
    // The most memory that a piece of this side can take to build: its pixels, the tree of a
    // piece whose every region splits, and that tree's records once encoded.
    std::uint64_t pieceBytes(std::uint32_t side) const;

private:
    TreePlan plan_;
    CanvasReader placement_;
    SpreadSplitting splitting_;
};

// What the levels above a piece need to know of it.
struct PieceSummary {
    EnergyRange range{};     // of the piece's canvas pixels, margin included
    ChannelMoments moments;  // of the image's pixels in the piece, when measured
    bool split = false;      // whether its region splits, or is a pixel block that keeps its pixels
    bool measured = false;   // whether moments holds them
};

struct BuiltPiece {
    PieceSummary summary;
    BlockTree node;  // the piece's subtree, when it splits
};

// Builds a region of the layout's tree that meets the image from pixels, the part of the image
// inside it (windowOf(region)), exactly as the whole image's build would. The moments of a piece
// that does not split are measured, those of one that splits only when measureSplit asks: the
// levels above need them only if the root ends up one block (UpperLevels::rootSurelySplits).
// When the root cannot split, no piece needs building: only the moments are measured, and the
// range is empty.
// Throws InvalidParameters when the region is no region of the tree that meets the image, or
// when pixels do not have the shape of its window.
BuiltPiece buildPiece(const PieceLayout& layout, const Region& region, const ImageView& pixels,
                      bool measureSplit = true);

}  // namespace tavok
