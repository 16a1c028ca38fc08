// The all-zero tree: its shape, its bytes, the arguments it refuses, and its sharing.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/errors.hpp"
#include "tree/block_image.hpp"
#include "tree_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

// The fields stand in the parameter order of BlockImage::zeros, which the brace lists in the
// tables below rely on.
struct ZerosArguments {
    std::uint32_t width, height, channels, pixelsPerBlock, blocksPerBlock;
};

std::string describe(const ZerosArguments& a) {
    return "zeros(" + std::to_string(a.width) + ", " + std::to_string(a.height) + ", " + std::to_string(a.channels) +
           ", " + std::to_string(a.pixelsPerBlock) + ", " + std::to_string(a.blocksPerBlock) + ")";
}

BlockTree zeros(const ZerosArguments& a) {
    return BlockImage::zeros(a.width, a.height, a.channels, a.pixelsPerBlock, a.blocksPerBlock);
}

// The flag starts true and can only be cleared, and the counts only grow, so each tree needs a
// fresh census.
struct LeafCensus {
    std::size_t leaves = 0;
    std::size_t depth = 0;
    bool allPixelBlocksOfZeros = true;
};

// Counts positions in the tree, not distinct objects: children shared by several parents are
// visited once for each parent. The cost therefore follows the number of leaves, however few
// arrays lie behind them.
void takeCensus(const BlockImage& node, std::size_t depth, LeafCensus& census) {
    if (node.kind() == NodeKind::Internal) {
        for (std::size_t i = 0; i < node.childCount(); ++i) takeCensus(node.getChildren()[i], depth + 1, census);
        return;
    }
    ++census.leaves;
    census.depth = std::max(census.depth, depth);
    if (node.kind() != NodeKind::Pixel) census.allPixelBlocksOfZeros = false;
    // With 0 channels a leaf has no bytes, so this loop does not run and only the kind is checked.
    for (std::size_t i = 0; i < node.byteCount(); ++i)
        if (node.getPixels()[i] != 0) census.allPixelBlocksOfZeros = false;
}

// Follows the first child down: every node of a level must share one children array (or one
// buffer at the bottom) with its siblings.
std::size_t levelsSharingOneArray(const BlockImage& root, std::string& fault) {
    // One path is enough: once siblings are known to point at the same children, looking below the
    // first of them covers the others. The result counts internal levels, so a lone leaf gives 0.
    // The caller passes an empty fault, which is left untouched when all is shared.
    std::size_t levels = 0;
    for (const BlockImage* node = &root; node->kind() == NodeKind::Internal; node = &node->getChildren()[0]) {
        ++levels;
        const BlockImage& first = node->getChildren()[0];
        for (std::size_t i = 1; i < node->childCount(); ++i) {
            const BlockImage& sibling = node->getChildren()[i];
            // Both pointers are compared so that one test serves every level: children arrays
            // above, pixel buffers at the bottom.
            if (sibling.getChildren() != first.getChildren() || sibling.getPixels() != first.getPixels())
                fault = "siblings at level " + std::to_string(levels) + " do not share their parts";
        }
    }
    return levels;
}

}  // namespace

TEST_CASE(zerosShapes) {
    struct Case {
        ZerosArguments arguments;
        std::uint32_t side;
        std::size_t leaves;
        std::size_t depth;
    };
    // The side starts at pixelsPerBlock and is multiplied by blocksPerBlock until it covers the
    // larger dimension. For 100x30 that is 16, 32, 64, 128: three steps, so depth 3 and 4^3 = 64
    // leaves. An image of 0x0 still gets one leaf, and blocksPerBlock 0 or 1 is accepted as long
    // as no growth is needed.
    const Case cases[] = {
        {{100, 30, 3, 16, 2}, 128, 64, 3}, {{16, 16, 1, 16, 2}, 16, 1, 0}, {{17, 1, 1, 16, 2}, 32, 4, 1},
        {{0, 0, 3, 8, 2}, 8, 1, 0},        {{10, 10, 1, 2, 3}, 18, 81, 2}, {{8, 8, 4, 8, 0}, 8, 1, 0},
        {{8, 8, 4, 8, 1}, 8, 1, 0},        {{4, 4, 0, 2, 2}, 4, 4, 1},     {{5, 3, 3, 2, 2}, 8, 16, 2},
    };
    for (const Case& c : cases) {
        const std::string name = describe(c.arguments);
        const BlockTree tree = zeros(c.arguments);
        CHECK_MSG(tree.getResolution() == c.side, name);
        CHECK_MSG(tree.getChannels() == c.arguments.channels, name);
        CHECK_MSG(tree.getPixelsPerBlock() == c.arguments.pixelsPerBlock, name);
        CHECK_MSG(tree.getBlocksPerBlock() == c.arguments.blocksPerBlock, name);
        // TreeSource::Built is the stricter setting: an empty block counts as a fault, so zeros
        // must be stored as real pixel blocks.
        const std::string fault = treeFault(tree, TreeSource::Built);
        CHECK_MSG(fault.empty(), name + ": " + fault);
        LeafCensus census;
        takeCensus(tree, 0, census);
        CHECK_MSG(census.leaves == c.leaves, name + ": " + std::to_string(census.leaves) + " leaves");
        CHECK_MSG(census.depth == c.depth, name);
        CHECK_MSG(census.allPixelBlocksOfZeros, name);
        const std::string renderProblem = renderFault(tree);
        CHECK_MSG(renderProblem.empty(), name + ": " + renderProblem);
        const std::string roundTrip = roundTripFault(tree);
        CHECK_MSG(roundTrip.empty(), name + ": " + roundTrip);
    }
}

TEST_CASE(zerosLeafHoldsChannelsTimesPixelsSquaredBytes) {
    // Goes down the last child of each level, where levelsSharingOneArray follows the first.
    const BlockTree tree = BlockImage::zeros(100, 30, 3, 16, 2);
    const BlockImage* leaf = &tree;
    while (leaf->kind() == NodeKind::Internal) leaf = &leaf->getChildren()[leaf->childCount() - 1];
    CHECK(leaf->kind() == NodeKind::Pixel);
    // 3 channels * 16 * 16 pixels = 768 bytes.
    CHECK(leaf->byteCount() == 768);
    CHECK(leaf->getResolution() == 16);
}

TEST_CASE(zerosSharesOneArrayPerLevel) {
    // The last shape grows from 8 to 65536 in 13 doublings and has 4^13 = 67108864 leaf positions.
    // Neither a census nor a full render would be practical, but the sharing walk looks at just 4
    // children on each of 13 levels.
    const ZerosArguments shapes[] = {{100, 30, 3, 16, 2}, {10, 10, 1, 2, 3}, {65536, 65536, 3, 8, 2}};
    const std::size_t expectedLevels[] = {3, 2, 13};
    for (std::size_t i = 0; i < 3; ++i) {
        const BlockTree tree = zeros(shapes[i]);
        std::string fault;
        CHECK_MSG(levelsSharingOneArray(tree, fault) == expectedLevels[i], describe(shapes[i]));
        CHECK_MSG(fault.empty(), describe(shapes[i]) + ": " + fault);
    }
}

TEST_CASE(zerosRefusesArgumentsThatMakeNoTree) {
    // The limits are met exactly: 65536 * 65536 is 2^32, which wraps to 0 in 32 bits; 3 doubles to
    // 3 * 2^30 and would next pass 2^32 - 1; 4 * 32768 * 32768 bytes is again 2^32.
    const ZerosArguments refused[] = {
        {4, 4, 1, 0, 2},                                   // pixels per block 0
        {0, 0, 1, 0, 2},                                   // ... even when nothing needs to grow
        {17, 1, 1, 16, 0},                                 // the side would never grow
        {17, 1, 1, 16, 1},         {17, 1, 1, 16, 65536},  // children per block would wrap 32 bits
        {0xFFFFFFFFu, 1, 1, 3, 2},                         // the side would pass 2^32 - 1
        {0x80000001u, 0, 1, 1, 2}, {1, 1, 1, 65536, 2},    // a pixel block of 2^32 bytes
        {1, 1, 4, 32768, 2},       {1, 1, 0xFFFFFFFFu, 2, 2},
    };
    for (const ZerosArguments& arguments : refused)
        CHECK_THROWS_MSG(InvalidParameters, zeros(arguments), describe(arguments));
}
