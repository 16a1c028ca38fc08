// Rendering writes exactly the root's square, each byte from the leaf that covers it.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "block_file_samples.hpp"
#include "check.hpp"
#include "construction/construction.hpp"
#include "draw/render.hpp"
#include "strided_image.hpp"
#include "tree/block_image.hpp"
#include "tree_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

std::vector<std::uint8_t> rendered(const BlockImage& root) {
    // The length must be exactly the rendered size, as render refuses a shorter or longer buffer.
    std::vector<std::uint8_t> out(renderedSize(root));
    render(root, out.data(), out.size());
    return out;
}

BlockTree builtTree(std::size_t rows, std::size_t columns, std::size_t channels, std::uint32_t pixelsPerBlock,
                    std::uint32_t blocksPerBlock, float threshold) {
    const StridedImage image = makeStridedImage(rows, columns, channels, Layout{}, patchyBytes(97, 7));
    return buildFromImage(image.view, pixelsPerBlock, blocksPerBlock, threshold);
}

}  // namespace

// Under any budget, from one no tree fits to strips as wide as the tree, and from any start
// address, drawing in strips gives exactly the bytes drawn in place and touches nothing else.
TEST_CASE(stripsDrawTheSameBytesUnderAnyBudget) {
    struct TreeCase {
        const char* name;
        BlockTree tree;
    };
    // The decoded tree lists its records depth first: a root of side 8 whose third child, of side
    // 4, is split again into a pixel block, a constant, an empty and another pixel block in some
    // order, so leaves of sides 4 and 2 meet in one image.
    const TreeCase trees[] = {
        {"three channels, pixels per block 4", builtTree(40, 37, 3, 4, 2, 0.0f)},
        {"one channel, blocks per block 3, merged regions", builtTree(30, 30, 1, 2, 3, 0.2f)},
        {"five channels, pixel blocks wider than a tile", builtTree(20, 24, 5, 12, 2, 0.0f)},
        {"empty and constant blocks at several depths",
         decodeBytes(FileBuilder(8, 1, 2, 2)
                         .add({'I', 'E', 'C', 7, 'I', 'B', 1, 2, 3, 4, 'E', 'C', 9, 'B', 5, 6, 7, 8, 'C', 3})
                         .bytes())},
        {"zeros", BlockImage::zeros(9, 9, 3, 2, 2)},
    };
    // Each pair is the bytes allowed for a tile and for a strip. With {1, 1} no tile fits, and
    // drawing still has to come out right.
    const StripBudget budgets[] = {{1, 1}, {48, 512}, {200, 200}, {1024, 8192}, kStripBudget};
    // Aligned and unaligned starts are both tried, because the buffer's address shifts with the
    // offset.
    const std::ptrdiff_t offsets[] = {0, 1, 5, 16, 48};
    constexpr std::ptrdiff_t kGuard = 64;
    for (const TreeCase& c : trees) {
        const std::vector<std::uint8_t> inPlace = rendered(c.tree);
        for (const StripBudget& budget : budgets) {
            for (std::ptrdiff_t offset : offsets) {
                // The bytes ahead of the offset and the 64 behind the image hold 0xA5, so a write
                // outside the square shows up on either side.
                std::vector<std::uint8_t> buffer(inPlace.size() + static_cast<std::size_t>(offset + kGuard), 0xA5);
                renderInStrips(c.tree, buffer.data() + offset, inPlace.size(), budget);
                const std::string where = std::string(c.name) + ", tile " + std::to_string(budget.tileBytes) +
                                          ", strip " + std::to_string(budget.stripBytes) + ", offset " +
                                          std::to_string(offset);
                CHECK_MSG(std::equal(inPlace.begin(), inPlace.end(), buffer.begin() + offset), where);
                const bool guardsKept =
                    std::all_of(buffer.begin(), buffer.begin() + offset, [](std::uint8_t b) { return b == 0xA5; }) &&
                    std::all_of(buffer.end() - kGuard, buffer.end(), [](std::uint8_t b) { return b == 0xA5; });
                CHECK_MSG(guardsKept, where);
            }
        }
    }
}

TEST_CASE(renderedSizeIsSideSquaredTimesChannels) {
    struct Case {
        const char* name;
        BlockTree tree;
        std::size_t size;
    };
    // The size follows the square and not the image: 5 x 3 with blocks of 2 grows to side 8, so 8
    // * 8 * 3 is 192. A 4 x 4 image that fits one pixel block needs no division, which is why 0
    // blocks per block is accepted.
    const Case cases[] = {
        {"zeros(5, 3, 3, 2)", BlockImage::zeros(5, 3, 3, 2, 2), 8 * 8 * 3},
        {"channels 0", BlockImage::zeros(4, 4, 0, 2, 2), 0},
        {"pixel block under blocks per block 0", BlockImage::zeros(4, 4, 1, 4, 0), 16},
        {"constant block of side 8", decodeBytes(FileBuilder(8, 3, 0, 2).add({'C', 1, 2, 3}).bytes()), 192},
    };
    for (const Case& c : cases) {
        CHECK_MSG(renderedSize(c.tree) == c.size, c.name);
        const std::string fault = renderFault(c.tree);
        CHECK_MSG(fault.empty(), std::string(c.name) + ": " + fault);
    }
}

TEST_CASE(renderShowsEachLeaf) {
    CHECK(rendered(decodeBytes(workedExampleFile())) == workedExampleImage());
    const std::vector<std::uint8_t> constant =
        rendered(decodeBytes(FileBuilder(8, 3, 0, 2).add({'C', 1, 2, 3}).bytes()));
    // Channels repeat through the bytes, so index i belongs to channel i % 3, whose value is one
    // more than that.
    for (std::size_t i = 0; i < constant.size(); ++i) CHECK_MSG(constant[i] == i % 3 + 1, std::to_string(i));
    const std::vector<std::uint8_t> empty =
        rendered(decodeBytes(FileBuilder(4, 1, 2, 2).add({'I', 'E', 'E', 'E', 'B', 1, 2, 3, 4}).bytes()));
    // Empty blocks draw as zeros. The last of the four children covers the lower right, so its
    // bytes land at indices 10, 11, 14 and 15.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4};
    CHECK(empty == expected);
}

TEST_CASE(renderRefusesABufferOfTheWrongSize) {
    const BlockTree tree = BlockImage::zeros(4, 4, 1, 2, 2);
    // The tree needs 16 bytes. With 17 allocated, both wrong lengths still describe memory that
    // exists, and the refusal rests on the length alone.
    std::vector<std::uint8_t> out(17);
    CHECK_THROWS(std::length_error, render(tree, out.data(), 15));
    CHECK_THROWS(std::length_error, render(tree, out.data(), 17));
}

TEST_CASE(renderedSizeOverflowIsReported) {
    // A 21-byte file can describe a square of 2^64 bytes and more.
    const BlockTree tree = decodeBytes(FileBuilder(0xFFFFFFFFu, 4, 0, 2).add({'C', 1, 2, 3, 4}).bytes());
    // The side squared is 2^64 - 2^33 + 1 and still fits 64 bits. Multiplying by the four channels
    // is what overflows, so that step needs its own check.
    CHECK_THROWS(std::overflow_error, renderedSize(tree));
}

// Files kept under fuzz/regressions/block_file: the reader accepts them, and rendering a
// square of billions of rows but no bytes used to walk every row.
TEST_CASE(squareOfNoBytesRendersAtOnce) {
    // With no channels a square has no bytes, however large its side. The second tree is a single
    // pixel block as wide as the canvas, so both an empty root and a pixel root are drawn.
    const BlockTree trees[] = {
        decodeBytes(FileBuilder(2600468740u, 0, 2, 2).add({'E'}).bytes()),
        decodeBytes(FileBuilder(3000000000u, 0, 3000000000u, 2).add({'B'}).bytes()),
    };
    for (const BlockImage& tree : trees) {
        CHECK(renderedSize(tree) == 0);
        // Gives render a real address to receive, though a size of zero leaves nothing to write.
        std::uint8_t unused = 0;
        render(tree, &unused, 0);
    }
}
