// A tree built a piece at a time, each piece from its own pixels alone, and joined by the levels
// above: the same block file and the same error as the whole image's build, at every piece depth.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "construction/construction.hpp"
#include "construction/piece_builder.hpp"
#include "construction/upper_levels.hpp"
#include "draw/squared_error.hpp"
#include "draw/tree_statistics.hpp"
#include "file/block_file.hpp"
#include "file/block_format.hpp"
#include "platform/errors.hpp"
#include "strided_image.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

// The part of a view inside a window, read through the view's own strides.
ImageView partOf(const ImageView& image, const ImageWindow& window) {
    // Copying the view keeps its channel count and strides, so padded or reversed layouts still
    // read right. No pixel is copied, and the part stays valid just as long as the image's own
    // bytes do.
    ImageView part = image;
    part.data = image.pixel(window.row, window.column);
    part.rows = window.rows;
    part.columns = window.columns;
    return part;
}

// Writes what the levels hand on as a block file, the pieces' records where they go.
class JoinedFile : public LevelOutput {
public:
    // One error total per channel, from zero. The layout is kept by reference, so it has to
    // outlive this object.
    JoinedFile(const PieceLayout& layout, std::size_t channels) : error(channels, 0), layout_(layout) {}

    void internalBlock(std::size_t) override {
        start(layout_.plan().pixelsPerBlock);
        bytes.push_back(kInternalTag);
    }
    // A constant block at depth 0 is the root itself, and a file of that one record carries 0 as
    // its pixels per block. Deeper blocks pass the plan's value.
    void constantBlock(const std::uint8_t* colour, std::size_t depth, const std::uint64_t* blockError) override {
        start(depth == 0 ? 0 : layout_.plan().pixelsPerBlock);
        bytes.push_back(kConstantTag);
        bytes.insert(bytes.end(), colour, colour + layout_.channels());
        for (std::size_t k = 0; k < error.size(); ++k) error[k] += blockError[k];
    }
    // The arguments go unused: the piece comes through arriving and arrivingError, which the
    // caller must set before it hands the summary to the levels.
    void splitPiece(std::size_t, std::size_t) override {
        start(layout_.plan().pixelsPerBlock);
        const std::size_t size = treeStatistics(*arriving).fileBytes - kHeaderBytes;
        bytes.resize(bytes.size() + size);
        // The vector grows first and its address is taken after that, because growing may move it.
        // The records then fill the last size bytes, right behind what was there.
        encodeRecords(*arriving, bytes.data() + bytes.size() - size, size);
        for (std::size_t k = 0; k < error.size(); ++k) error[k] += arrivingError[k];
    }
    // Clearing the bytes drops the header too, so the next record writes a new one with its own
    // pixels per block. The errors go back to zero with the records they were counted for.
    void restart() override {
        bytes.clear();
        std::fill(error.begin(), error.end(), 0);
        ++restarts;
    }

    // Borrowed from the caller, and read while a piece is being added, so the piece must live
    // through that call.
    const BlockImage* arriving = nullptr;
    std::vector<std::uint64_t> arrivingError;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> error;
    int restarts = 0;

private:
    // The first record decides the header, and later calls return at once. A wrong first guess can
    // therefore be corrected by restart alone.
    void start(std::uint32_t pixelsPerBlock) {
        if (!bytes.empty()) return;
        const auto header = encodeHeader(layout_.plan().side, static_cast<std::uint32_t>(layout_.channels()),
                                         pixelsPerBlock, layout_.plan().blocksPerBlock);
        bytes.assign(header.begin(), header.end());
    }

    const PieceLayout& layout_;
};

struct PieceCase {
    const char* name;
    std::size_t rows, columns, channels;
    Layout layout;
    std::uint32_t pixelsPerBlock, blocksPerBlock;
    float threshold;
};

}  // namespace

TEST_CASE(piecesJoinIntoTheWholeBuildAtEveryDepth) {
    // The canvas side is the pixels per block multiplied by the blocks per block until it holds
    // the longer side of the image: 21 x 13 with 2 and 2 gives 32, and 17 x 25 with 1 and 3 gives
    // 1, 3, 9, 27.
    const PieceCase cases[] = {
        {"3 x 2, one channel", 3, 2, 1, Layout{}, 2, 2, 0.0f},
        {"1 x 5 on a side of 8", 1, 5, 1, Layout{}, 1, 2, 0.0f},
        {"margins on every side", 21, 13, 3, Layout{}, 2, 2, 0.05f},
        {"odd shape under blocks per block 3", 17, 25, 2, Layout{}, 1, 3, 0.1f},
        {"four channels, padded and reversed", 30, 19, 4, reversedAndPadded(), 2, 2, 0.0f},
        {"a root that is one block", 12, 12, 3, Layout{}, 2, 2, 0.5f},
        {"a root that cannot split", 9, 14, 2, Layout{}, 2, 2, std::numeric_limits<float>::infinity()},
        {"image as large as a pixel block", 4, 4, 1, Layout{}, 4, 2, 0.0f},
    };
    // A fixed start and a step per case give each case its own bytes and the same ones on each
    // run.
    std::uint32_t seed = 7;
    for (const PieceCase& c : cases) {
        const StridedImage image = makeStridedImage(c.rows, c.columns, c.channels, c.layout, patchyBytes(97, seed++));
        const BlockTree whole = buildFromImage(image.view, c.pixelsPerBlock, c.blocksPerBlock, c.threshold, 1);
        const std::vector<std::uint8_t> expected = encodeBlockFile(whole, 1);
        const PieceLayout layout(c.rows, c.columns, c.channels, c.pixelsPerBlock, c.blocksPerBlock, c.threshold);
        const std::int64_t top = static_cast<std::int64_t>(layout.placement().top());
        const std::int64_t left = static_cast<std::int64_t>(layout.placement().left());
        const std::vector<std::uint64_t> expectedError = squaredError(whole, image.view, top, left);
        // Depth 0 makes the root the one piece, and the last depth makes pieces of the smallest
        // blocks, hence the <= in the bound.
        for (std::size_t depth = 0; depth <= layout.plan().childSides.size(); ++depth) {
            const std::string name = std::string(c.name) + ", pieces at depth " + std::to_string(depth);
            UpperLevels levels(layout, depth);
            JoinedFile out(layout, c.channels);
            for (const Region& region : levels.pieces()) {
                const ImageWindow window = layout.windowOf(region);
                const ImageView part = partOf(image.view, window);
                // The builder sees the window's pixels and nothing around them. Whether it must
                // also gather moments for a split piece is for the levels to say, as they measure
                // the blocks above from the summaries.
                const BuiltPiece piece = buildPiece(layout, region, part, levels.splitPiecesNeedMoments());
                out.arriving = &piece.node;
                if (piece.summary.split) {
                    // The unsigned difference may wrap, and the cast brings it back as a negative
                    // number. With the image starting at canvas row 3, a region at row 8 has its
                    // window at image row 5: 5 - 8 is -3, and 3 - 3 puts the pixels at row 0 of
                    // the piece.
                    const std::int64_t pieceTop = top + static_cast<std::int64_t>(window.row - region.row);
                    const std::int64_t pieceLeft = left + static_cast<std::int64_t>(window.column - region.column);
                    out.arrivingError = squaredError(piece.node, part, pieceTop, pieceLeft);
                    // Two separate ways of measuring a piece's error have to agree before one of
                    // them is added to the total. Pieces of one colour skip this, as their error
                    // comes through constantBlock.
                    CHECK_MSG(builtTreeError(piece.node, part, pieceTop, pieceLeft) == out.arrivingError, name);
                }
                // A split piece's records follow it, unless the root turns out one block as it comes.
                const bool follows = levels.add(piece.summary, out);
                CHECK_MSG(!follows || piece.summary.split, name);
            }
            // Blocks still undecided are settled here, so the output may be compared only after
            // this call.
            levels.finish(out);
            CHECK_MSG(out.bytes == expected, name);
            CHECK_MSG(out.error == expectedError, name);
        }
    }
}

TEST_CASE(aRootMeasuredPerChannelRestartsTheFileItsSplitPiecesBegan) {
    // Black beside grey 200: every region below the root spreads by 1.36 and splits, the root by
    // a third of that and does not under a threshold of 0.5, which a root of black and white would.
    const std::size_t side = 8;
    std::vector<std::uint8_t> pixels(side * side * 3, 0);
    // Stepping by two over an even side makes columns of grey and black, so each 2 x 2 block holds
    // both. For grey 200, 3 * 200 * 200 / 65025 is 1.85, whose root is 1.36 and a third of that
    // 0.45. White would give 1.73 and 0.58, above the threshold.
    for (std::size_t p = 0; p < side * side; p += 2) std::memset(&pixels[p * 3], 200, 3);
    const ImageView view{pixels.data(), side, side, 3, static_cast<std::ptrdiff_t>(side * 3), 3, 1};
    const BlockTree whole = buildFromImage(view, 2, 2, 0.5f, 1);
    CHECK(whole.kind() == NodeKind::Constant);
    const PieceLayout layout(side, side, 3, 2, 2, 0.5f);
    // Sides go 8, 4, 2, so depth 2 gives sixteen pieces of 2 x 2 pixels.
    UpperLevels levels(layout, 2);
    JoinedFile out(layout, 3);
    for (const Region& region : levels.pieces()) {
        const BuiltPiece piece = buildPiece(layout, region, partOf(view, layout.windowOf(region)));
        CHECK(piece.summary.split);
        out.arriving = &piece.node;
        // Errors are not compared in this case, but splitPiece still reads one entry per channel.
        out.arrivingError.assign(3, 0);
        levels.add(piece.summary, out);
    }
    levels.finish(out);
    // The split pieces began a file with 2 pixels per block, and the root then turned out
    // constant, which needs 0 there. One restart replaces the whole file.
    CHECK(out.restarts == 1);
    CHECK(out.bytes == encodeBlockFile(whole, 1));
}

TEST_CASE(piecesThatAreNoneOfTheTreeAreRefused) {
    const std::vector<std::uint8_t> pixels(10 * 6 * 2, 9);
    const ImageView view{pixels.data(), 10, 6, 2, 12, 2, 1};
    const PieceLayout layout(10, 6, 2, 2, 2, 0.0f);  // side 16: rows 3 to 12, columns 5 to 10
    // The sides of this tree are 16, 8, 4 and 2, so 6 has no depth.
    CHECK_THROWS(InvalidParameters, layout.depthOfSide(6));
    CHECK_THROWS(InvalidParameters, buildPiece(layout, {0, 0, 6}, view));
    CHECK_THROWS(InvalidParameters, buildPiece(layout, {4, 0, 8}, view));    // not on the grid of its side
    CHECK_THROWS(InvalidParameters, buildPiece(layout, {16, 0, 8}, view));   // past the canvas
    // Row 12 still holds pixels, but columns 12 to 15 lie past the last image column, 10.
    CHECK_THROWS(InvalidParameters, buildPiece(layout, {12, 12, 4}, view));  // all margin
    // The view must match the window's size: nine rows are refused where the region covers ten.
    CHECK_THROWS(InvalidParameters, buildPiece(layout, {0, 0, 16}, partOf(view, {0, 0, 9, 6})));
    // The count is 10 * 6, so margin pixels stay out of the moments.
    CHECK(buildPiece(layout, {0, 0, 16}, view).summary.moments.pixels == 60);
    // Depth 3 is the deepest here, with pieces of side 2.
    CHECK_THROWS(InvalidParameters, UpperLevels(layout, 4));
    UpperLevels levels(layout, 0);
    JoinedFile out(layout, 2);
    // The one piece of depth 0 has not been added yet, and finishing early is an error, as is
    // adding a piece too many further down.
    CHECK_THROWS(InvalidParameters, levels.finish(out));
    const BuiltPiece piece = buildPiece(layout, levels.pieces()[0], view);
    out.arriving = &piece.node;
    out.arrivingError.assign(2, 0);
    levels.add(piece.summary, out);
    CHECK_THROWS(InvalidParameters, levels.add(piece.summary, out));
}
