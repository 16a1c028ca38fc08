/*
 * Builds one region of a block tree from that region's pixels alone, without the rest of the
 * image. PieceLayout derives the tree plan and the image's place on the canvas from the shape, and
 * from these it tells a region's depth, the window of image pixels it covers and an estimate of
 * the memory it takes. buildPiece checks the region and its pixels against that layout, runs the
 * region builder in whole-canvas coordinates, and returns a summary, with a node when the region
 * split.
 */
#include "construction/piece_builder.hpp"

#include <algorithm>
#include <string>

#include "construction/construction.hpp"
#include "platform/errors.hpp"

namespace tavok {

namespace {

// The image's shape without its pixels: enough to place it on the canvas.
ImageView shapeOnly(std::size_t rows, std::size_t columns, std::size_t channels) {
    // No pixel pointer is set, so a reader made from this view may be asked for positions and
    // sizes but not for pixels.
    ImageView shape;
    shape.rows = rows;
    shape.columns = columns;
    shape.channels = channels;
    return shape;
}

std::string regionText(const Region& region) {
    return "the region of side " + std::to_string(region.side) + " at row " + std::to_string(region.row) + ", column " +
           std::to_string(region.column);
}

// Runs of memory that a tree's pools may hold beyond its nodes: a record pool per depth and
// one of bytes, each with a run not yet full.
std::uint64_t poolSlack(std::size_t depths) { return (std::uint64_t{depths} + 1) * kLargestRunBytes; }

}  // namespace

// checkedCanvasSide throws on bad parameters before a plan exists. placement_ reads plan_.side, so
// plan_ has to be declared ahead of it in the class.
PieceLayout::PieceLayout(std::size_t rows, std::size_t columns, std::size_t channels, std::uint32_t pixelsPerBlock,
                         std::uint32_t blocksPerBlock, float colorThreshold)
    : plan_(checkedCanvasSide(rows, columns, channels, pixelsPerBlock, blocksPerBlock, colorThreshold), pixelsPerBlock,
            blocksPerBlock),
      placement_(shapeOnly(rows, columns, channels), pixelsPerBlock, plan_.side),
      splitting_(colorThreshold, static_cast<std::uint32_t>(channels), pixelsPerBlock) {}

// The canvas itself is depth 0 and childSides[i] is depth i + 1, so with childSides 16 and 4 under
// side 64, side 4 gives 2.
std::size_t PieceLayout::depthOfSide(std::uint32_t side) const {
    if (side == plan_.side) return 0;
    const auto found = std::find(plan_.childSides.begin(), plan_.childSides.end(), side);
    if (found == plan_.childSides.end())
        throw InvalidParameters("no level of the tree of side " + std::to_string(plan_.side) + " has regions of side " +
                                std::to_string(side));
    return static_cast<std::size_t>(found - plan_.childSides.begin()) + 1;
}

// Intersects region and image on the canvas, then shifts the result to image coordinates. With the
// image's top at 3 and 10 rows, a region at row 0 of side 8 covers canvas rows 3 to 8, returned as
// row 0 with 5 rows. An empty overlap returns all zeros before the unsigned subtractions could
// wrap.
ImageWindow PieceLayout::windowOf(const Region& region) const noexcept {
    const ImageView& image = placement_.image();
    const std::uint64_t top = std::max(region.row, placement_.top());
    const std::uint64_t left = std::max(region.column, placement_.left());
    const std::uint64_t bottom = std::min<std::uint64_t>(region.row + region.side, placement_.top() + image.rows);
    const std::uint64_t right = std::min<std::uint64_t>(region.column + region.side, placement_.left() + image.columns);
    if (top >= bottom || left >= right) return {0, 0, 0, 0};
    return {top - placement_.top(), left - placement_.left(), bottom - top, right - left};
}

// Counts as if every region split down to pixel blocks: side 8 with 2-pixel blocks and childCount
// 4 gives 16 + 4 + 1 = 21 nodes. Throws for a side that no level has.
std::uint64_t PieceLayout::pieceBytes(std::uint32_t side) const {
    const std::uint64_t pixelBytes = std::uint64_t{side} * side * channels();
    const std::uint64_t blocksPerSide = side / plan_.pixelsPerBlock;
    const std::uint64_t pixelBlocks = blocksPerSide * blocksPerSide;
    // Each level above the pixel blocks has a childCount-th of the nodes of the level below.
    std::uint64_t nodes = 0;
    for (std::uint64_t level = pixelBlocks; level != 0; level /= plan_.childCount) {
        nodes += level;
        // With one child per node the division would leave level unchanged and the loop would not
        // end.
        if (plan_.childCount < 2) break;
    }
    // The levels from this region down, its own included: the whole canvas counts them all, a
    // pixel block just one.
    const std::size_t depths = plan_.childSides.size() + 1 - depthOfSide(side);
    // The pixels as read, the tree (pixel bytes and records) and its records encoded (a tag per node).
    return pixelBytes + (pixelBytes + nodes * sizeof(BlockImage) + poolSlack(depths)) + (pixelBytes + nodes);
}

BuiltPiece buildPiece(const PieceLayout& layout, const Region& region, const ImageView& pixels, bool measureSplit) {
    const std::size_t depth = layout.depthOfSide(region.side);
    // Regions of one depth tile the canvas from its corner, so on side 64 a region of side 16 may
    // start at row 48 but not at 8 or 64.
    if (region.row % region.side != 0 || region.column % region.side != 0 || region.row >= layout.plan().side ||
        region.column >= layout.plan().side)
        throw InvalidParameters(regionText(region) + " is not a region of the tree of side " +
                                std::to_string(layout.plan().side));
    const ImageWindow window = layout.windowOf(region);
    // Testing rows is enough, because windowOf zeroes all four fields when nothing overlaps.
    if (window.rows == 0) throw InvalidParameters(regionText(region) + " holds no pixel of the image");
    if (pixels.rows != window.rows || pixels.columns != window.columns || pixels.channels != layout.channels())
        throw InvalidParameters(regionText(region) + " holds " + std::to_string(window.rows) + " x " +
                                std::to_string(window.columns) + " x " + std::to_string(layout.channels()) +
                                " values of the image, not " + std::to_string(pixels.rows) + " x " +
                                std::to_string(pixels.columns) + " x " + std::to_string(pixels.channels));
    BuiltPiece piece;
    if (!layout.splitting().rootCannotSplit()) {
        // Placed where the window lies on the full canvas, so that region keeps its own
        // coordinates. With the image's top at 3, a region at row 8 has window row 5 and the
        // reader starts at 3 + 5 = 8.
        const CanvasReader reader(pixels, layout.plan().pixelsPerBlock, layout.placement().top() + window.row,
                                  layout.placement().left() + window.column);
        RegionBuilder<SpreadSplitting> builder(layout.plan(), reader, layout.splitting());
        RegionOutcome<EnergyRange> outcome;
        builder.buildRegion(region, depth, outcome);
        piece.summary.range = outcome.measure;
        piece.summary.split = outcome.split;
        // The node's records and bytes live in the builder's memory, which is handed over with it
        // because the builder ends with this block.
        if (outcome.split) piece.node = BlockTree(outcome.node, builder.memory());
    }
    // An unsplit region needs its moments for its colour and error; a split one gets them on
    // request, as they cost another pass over the pixels. They cover the window alone, so
    // moments.pixels can be less than the region's area.
    if (!piece.summary.split || measureSplit) {
        piece.summary.moments = channelMoments(pixels);
        piece.summary.measured = true;
    }
    return piece;
}

}  // namespace tavok
