// Rendering writes exactly the root's square, each byte from the leaf that covers it.
#include <stdexcept>
#include <vector>

#include "block_file_samples.hpp"
#include "block_image.hpp"
#include "check.hpp"
#include "render.hpp"
#include "tree_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

std::vector<std::uint8_t> rendered(const BlockImage& root) {
    std::vector<std::uint8_t> out(renderedSize(root));
    render(root, out.data(), out.size());
    return out;
}

}  // namespace

TEST_CASE(renderedSizeIsSideSquaredTimesChannels) {
    struct Case {
        const char* name;
        BlockImage tree;
        std::size_t size;
    };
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
    const std::vector<std::uint8_t> constant = rendered(decodeBytes(FileBuilder(8, 3, 0, 2).add({'C', 1, 2, 3}).bytes()));
    for (std::size_t i = 0; i < constant.size(); ++i) CHECK_MSG(constant[i] == i % 3 + 1, std::to_string(i));
    const std::vector<std::uint8_t> empty = rendered(decodeBytes(FileBuilder(4, 1, 2, 2).add({'I', 'E', 'E', 'E', 'B', 1, 2, 3, 4}).bytes()));
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4};
    CHECK(empty == expected);
}

TEST_CASE(renderRefusesABufferOfTheWrongSize) {
    const BlockImage tree = BlockImage::zeros(4, 4, 1, 2, 2);
    std::vector<std::uint8_t> out(17);
    CHECK_THROWS(std::length_error, render(tree, out.data(), 15));
    CHECK_THROWS(std::length_error, render(tree, out.data(), 17));
}

TEST_CASE(renderedSizeOverflowIsReported) {
    // A 21-byte file can describe a square of 2^64 bytes and more.
    const BlockImage tree = decodeBytes(FileBuilder(0xFFFFFFFFu, 4, 0, 2).add({'C', 1, 2, 3, 4}).bytes());
    CHECK_THROWS(std::overflow_error, renderedSize(tree));
}

// Files kept under fuzz/regressions/block_file: the reader accepts them, and rendering a
// square of billions of rows but no bytes used to walk every row.
TEST_CASE(squareOfNoBytesRendersAtOnce) {
    const BlockImage trees[] = {
        decodeBytes(FileBuilder(2600468740u, 0, 2, 2).add({'E'}).bytes()),
        decodeBytes(FileBuilder(3000000000u, 0, 3000000000u, 2).add({'B'}).bytes()),
    };
    for (const BlockImage& tree : trees) {
        CHECK(renderedSize(tree) == 0);
        std::uint8_t unused = 0;
        render(tree, &unused, 0);
    }
}
