/*
 * Checks a built tree against a second, deliberately plain calculation of what it should be.
 * buildAndCheck first decides whether the parameters must be refused, then builds, and a tree that
 * comes back goes to constructionFault. That compares the header values, then walks the leaves
 * over a full canvas of the image, and last has the tree rendered and sent through a round trip.
 * Every check reports by string: empty means no fault, and the first fault found ends the work.
 */
#include "construction_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "construction/construction.hpp"
#include "platform/errors.hpp"
#include "tree_check.hpp"

namespace tavok::testing {

namespace {

constexpr std::uint64_t kLimit32 = std::uint64_t{1} << 32;

// Exact: a pixel block of 2^31 x 2^31 pixels has 2^62 of them.
unsigned __int128 pixelBlockBytes(std::size_t channels, std::uint32_t pixelsPerBlock) {
    // The cast comes first so that the whole product is computed in 128 bits; multiplying in 64
    // could wrap to a small, acceptable number.
    return static_cast<unsigned __int128>(channels) * pixelsPerBlock * pixelsPerBlock;
}

// The image centred on a black square; odd margins leave their extra row and column at the
// bottom and right.
class Canvas {
public:
    // The vector starts out all zeros, which is the black margin, and only the image's pixels are
    // then copied in. The side must be at least both image dimensions, or the margins below would
    // wrap around.
    Canvas(const StridedImage& image, std::uint64_t side)
        : side_(side), channels_(image.view.channels), bytes_(static_cast<std::size_t>(side * side * channels_)) {
        // Halving rounds down: 5 rows on a side of 8 leave 1 black row above and 2 below.
        const std::uint64_t top = (side - image.view.rows) / 2;
        const std::uint64_t left = (side - image.view.columns) / 2;
        for (std::size_t i = 0; i < image.view.rows; ++i)
            for (std::size_t j = 0; j < image.view.columns; ++j)
                for (std::size_t k = 0; k < channels_; ++k) at(top + i, left + j, k) = image.at(i, j, k);
    }

    std::uint8_t& at(std::uint64_t row, std::uint64_t column, std::size_t channel) {
        // Rows follow one another with the channels of a pixel side by side: on a side of 4 with 3
        // channels, row 1, column 2, channel 0 is byte (4 + 2) * 3 = 18.
        return bytes_[static_cast<std::size_t>((row * side_ + column) * channels_ + channel)];
    }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // Compares each pixel with the region's first one, channel by channel, so the channels may
    // differ from each other in a uniform region.
    bool uniform(std::uint64_t row, std::uint64_t column, std::uint64_t side) {
        for (std::uint64_t y = 0; y < side; ++y)
            for (std::uint64_t x = 0; x < side; ++x)
                for (std::size_t k = 0; k < channels_; ++k)
                    if (at(row + y, column + x, k) != at(row, column, k)) return false;
        return true;
    }

    std::uint64_t channelSum(std::uint64_t row, std::uint64_t column, std::uint64_t side, std::size_t channel) {
        std::uint64_t sum = 0;
        for (std::uint64_t y = 0; y < side; ++y)
            for (std::uint64_t x = 0; x < side; ++x) sum += at(row + y, column + x, channel);
        return sum;
    }

private:
    // side_ and channels_ must stay declared before bytes_, whose initialiser reads channels_.
    const std::uint64_t side_;
    const std::size_t channels_;
    std::vector<std::uint8_t> bytes_;
};

// Walks the tree and the canvas together, carrying each block's canvas position down to its
// children, and keeps the first fault in fault_.
class LeafCheck {
public:
    LeafCheck(const StridedImage& image, std::uint64_t side, float threshold, SplitMode mode)
        : canvas_(image, side),
          channels_(image.view.channels),
          // In exact mode, and with one channel at threshold 0, a region splits exactly when its
          // pixels differ; the margin counts as black at every level, the root's included.
          splitsExactly_(mode == SplitMode::Exact || (channels_ == 1 && threshold == 0.0f)) {}

    std::string run(const BlockImage& root) {
        visit(root, 0, 0);
        return fault_;
    }

private:
    void visit(const BlockImage& node, std::uint64_t row, std::uint64_t column) {
        // forEachChild still goes on to the remaining siblings after a fault; this makes those
        // visits return at once, so the first fault is not overwritten.
        if (!fault_.empty()) return;
        const std::uint64_t side = node.getResolution();
        const std::string where =
            " at row " + std::to_string(row) + ", column " + std::to_string(column) + ", side " + std::to_string(side);
        const bool isLeafConstant = node.kind() == NodeKind::Constant;
        if (splitsExactly_) {
            // Works both ways: a uniform region must be a constant block, not a pixel block or an
            // internal one, and a region that varies must not be constant. In the other modes only
            // the contents of the leaves are checked.
            const bool shouldMerge = canvas_.uniform(row, column, side);
            if (shouldMerge != isLeafConstant)
                return fail((shouldMerge ? "split a uniform region" : "merged a region that varies") + where);
        }
        switch (node.kind()) {
            case NodeKind::Internal:
                forEachChild(node, row, column,
                             [this](const BlockImage& child, std::uint64_t childRow, std::uint64_t childColumn) {
                                 visit(child, childRow, childColumn);
                             });
                return;
            case NodeKind::Constant:
                // The average is rounded down: pixels 1, 2, 2, 2 sum to 7, and 7 / 4 must be
                // stored as 1.
                for (std::size_t k = 0; k < channels_; ++k)
                    if (node.getPixels()[k] != canvas_.channelSum(row, column, side, k) / (side * side))
                        return fail("constant block is not its region's average" + where);
                return;
            case NodeKind::Pixel:
                for (std::uint64_t y = 0; y < side; ++y)
                    for (std::uint64_t x = 0; x < side; ++x)
                        for (std::size_t k = 0; k < channels_; ++k)
                            if (node.getPixels()[static_cast<std::size_t>((y * side + x) * channels_ + k)] !=
                                canvas_.at(row + y, column + x, k))
                                return fail("pixel block differs from the canvas" + where);
                return;
            case NodeKind::Empty: return fail("empty block" + where);
        }
    }

    void fail(const std::string& fault) { fault_ = fault; }

    Canvas canvas_;
    const std::size_t channels_;
    const bool splitsExactly_;
    std::string fault_;
};

}  // namespace

std::vector<std::uint8_t> centredCanvas(const StridedImage& image, std::uint64_t side) {
    return Canvas(image, side).bytes();
}

// Returns the smallest pixelsPerBlock * blocksPerBlock^n that covers the largest dimension, or 0
// when there is none below 2^32. For 9 pixels with blocks of 4 and a factor of 2, the side goes 4,
// 8, 16.
std::uint64_t expectedCanvasSide(std::uint64_t largestDimension, std::uint32_t pixelsPerBlock,
                                 std::uint32_t blocksPerBlock) {
    std::uint64_t side = pixelsPerBlock;
    // When one pixel block covers the image, blocksPerBlock is not looked at here; mustBeRefused
    // turns down 0 by itself.
    if (side >= largestDimension) return side;
    // A factor of 1 would keep the loop below from ending. Factors from 65536 up have squares of
    // at least 2^32 and are refused.
    if (blocksPerBlock < 2 || std::uint64_t{blocksPerBlock} * blocksPerBlock >= kLimit32) return 0;
    while (side < largestDimension) {
        // Cannot wrap: side is below 2^32 and the factor below 2^16 at this point.
        side *= blocksPerBlock;
        if (side >= kLimit32) return 0;
    }
    return side;
}

// The last condition limits one pixel block to fewer than 2^32 bytes: with one channel, 65535
// pixels a side pass and 65536 do not. An infinite threshold is accepted.
bool mustBeRefused(std::size_t rows, std::size_t columns, std::size_t channels, std::uint32_t pixelsPerBlock,
                   std::uint32_t blocksPerBlock, float threshold) {
    // A NaN threshold would never let a region split.
    return rows == 0 || columns == 0 || channels == 0 || pixelsPerBlock == 0 || blocksPerBlock == 0 || threshold < 0 ||
           std::isnan(threshold) || expectedCanvasSide(std::max(rows, columns), pixelsPerBlock, blocksPerBlock) == 0 ||
           pixelBlockBytes(channels, pixelsPerBlock) >= kLimit32;
}

std::string constructionFault(const StridedImage& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                              float threshold, const BlockImage& tree, SplitMode mode) {
    const std::uint64_t side =
        expectedCanvasSide(std::max(image.view.rows, image.view.columns), pixelsPerBlock, blocksPerBlock);
    // Must come before LeafCheck, which lays out its canvas with the expected side and reads it at
    // positions taken from the tree.
    if (tree.getResolution() != side)
        return "side " + std::to_string(tree.getResolution()) + " where " + std::to_string(side) + " was expected";
    if (tree.getChannels() != image.view.channels) return "the tree's channels differ from the image's";
    if (tree.getBlocksPerBlock() != blocksPerBlock) return "the tree's blocksPerBlock differs from the one given";
    // A constant top block is left out, since it holds no pixel blocks whose size could be
    // compared.
    if (tree.kind() != NodeKind::Constant && tree.getPixelsPerBlock() != pixelsPerBlock)
        return "the tree's pixelsPerBlock differs from the one given";
    // No range exceeds an infinite threshold.
    if (mode == SplitMode::Spread && threshold > std::numeric_limits<float>::max() && tree.kind() != NodeKind::Constant)
        return "an infinite threshold split the root";
    // In this order: the later checks walk the tree trusting what the earlier ones found.
    std::string fault = treeFault(tree, TreeSource::Built);
    if (fault.empty()) fault = LeafCheck(image, side, threshold, mode).run(tree);
    if (fault.empty()) fault = renderFault(tree);
    if (fault.empty()) fault = roundTripFault(tree);
    return fault;
}

std::string buildAndCheck(const StridedImage& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                          float threshold, SplitMode mode) {
    const bool refusalDue = mustBeRefused(image.view.rows, image.view.columns, image.view.channels, pixelsPerBlock,
                                          blocksPerBlock, threshold);
    BlockTree tree;
    try {
        // Only the build is inside the try, so an InvalidParameters thrown by the later checks is
        // not mistaken for a refusal. Other exceptions pass through to the caller.
        tree = buildFromImage(image.view, pixelsPerBlock, blocksPerBlock, threshold, 0, mode);
    } catch (const InvalidParameters& error) {
        if (!refusalDue) return std::string("refused parameters that make a tree: ") + error.what();
        return {};
    }
    // Returns before constructionFault, whose expected side may be 0 for such parameters.
    if (refusalDue) return "built a tree from parameters that must be refused";
    return constructionFault(image, pixelsPerBlock, blocksPerBlock, threshold, tree, mode);
}

}  // namespace tavok::testing
