// Building from images of any layout: sound trees holding the right bytes, and refusals.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "construction/construction.hpp"
#include "construction_check.hpp"
#include "draw/render.hpp"
#include "platform/errors.hpp"
#include "strided_image.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

// Walking memory, the row changes fastest, so a column's pixels lie together and the channel
// planes follow in reverse order.
Layout columnMajorChannelsReversed() {
    Layout layout;
    layout.innermostFirst = {kRows, kColumns, kChannels};
    layout.reversed = {false, false, true};
    return layout;
}

// All rows share one row's bytes, so the image is taller than its storage.
Layout broadcastRows() {
    Layout layout;
    layout.broadcastAxis = kRows;
    return layout;
}

struct BuildCase {
    const char* name;
    std::size_t rows, columns, channels;
    Layout layout;
    std::uint32_t pixelsPerBlock, blocksPerBlock;
    float threshold;
};

}  // namespace

TEST_CASE(builtTreesHoldTheirImage) {
    const float infinity = std::numeric_limits<float>::infinity();
    // The canvas side starts at pixelsPerBlock and is multiplied by blocksPerBlock until the image
    // fits: 5 columns under 2 and 2 go 2, 4, 8, and 9 rows under 1 and 3 go 1, 3, 9. One block per
    // block is accepted here because 3 pixels already fit a side of 4. Negative zero is not below
    // zero, so it counts as a valid threshold.
    const BuildCase cases[] = {
        {"3 x 2, one channel", 3, 2, 1, Layout{}, 2, 2, 0.0f},
        {"1 x 5 on a side of 8", 1, 5, 1, Layout{}, 2, 2, 0.0f},
        {"7 x 3, three channels", 7, 3, 3, Layout{}, 2, 2, 0.0f},
        {"odd 9 x 5 under blocks per block 3", 9, 5, 1, Layout{}, 1, 3, 0.0f},
        {"planar four channels", 6, 11, 4, planar(), 2, 2, 0.0f},
        {"reversed rows and columns, padded", 10, 7, 2, reversedAndPadded(), 3, 2, 0.0f},
        {"column-major, channels reversed", 13, 4, 3, columnMajorChannelsReversed(), 2, 2, 0.05f},
        {"broadcast rows", 8, 8, 1, broadcastRows(), 2, 2, 0.0f},
        {"threshold 0.3 merges near colours", 16, 16, 3, Layout{}, 2, 2, 0.3f},
        {"negative zero threshold", 5, 5, 1, Layout{}, 2, 2, -0.0f},
        {"infinite threshold", 5, 9, 2, Layout{}, 2, 2, infinity},
        {"image as large as a pixel block", 4, 4, 1, Layout{}, 4, 2, 0.0f},
        {"blocks per block 1 without growth", 3, 3, 1, Layout{}, 4, 1, 0.0f},
        {"1 x 1 under pixels per block 1", 1, 1, 1, Layout{}, 1, 2, 0.0f},
        {"1 x 1 under pixels per block 2", 1, 1, 3, Layout{}, 2, 2, 0.0f},
    };
    std::uint32_t seed = 1;
    for (const BuildCase& c : cases) {
        // The seed advances with each case, so a case inserted in the middle changes the pixels of
        // those after it.
        const StridedImage image = makeStridedImage(c.rows, c.columns, c.channels, c.layout, patchyBytes(61, seed++));
        const std::string fault = buildAndCheck(image, c.pixelsPerBlock, c.blocksPerBlock, c.threshold);
        CHECK_MSG(fault.empty(), std::string(c.name) + ": " + fault);
    }
}

TEST_CASE(marginIsBlackAtTheRootToo) {
    // Six pixels of 200 on a 4 x 4 canvas: the black margin makes the root vary, so the image
    // comes back as it was instead of as one darkened colour.
    const StridedImage image = makeStridedImage(3, 2, 1, Layout{}, {200});
    // The longer side, 3, exceeds a pixel block of 2, so the canvas grows once to 4.
    const BlockTree tree = buildFromImage(image.view, 2, 2, 0.0f);
    // Merged into one block, the canvas would average 6 * 200 / 16 = 75.
    CHECK(tree.kind() == NodeKind::Internal);
    std::vector<std::uint8_t> out(16);
    render(tree, out.data(), out.size());
    // Two spare columns split one to each side; the single spare row goes below, since 1 / 2
    // rounds down to 0 above.
    const std::vector<std::uint8_t> expected = {0, 200, 200, 0, 0, 200, 200, 0, 0, 200, 200, 0, 0, 0, 0, 0};
    CHECK(out == expected);
    const StridedImage pixel = makeStridedImage(1, 1, 1, Layout{}, {9});
    // One pixel fits a block of side 2, so the root is itself a leaf, and the black margin beside
    // the 9 keeps it from being Constant.
    CHECK(buildFromImage(pixel.view, 2, 2, 0.0f).kind() == NodeKind::Pixel);
}

// Red and green have equal energy, so the default split mode sees no spread even at threshold 0
// and merges them.
TEST_CASE(redAndGreenHaveOneIntensity) {
    const StridedImage image = makeStridedImage(2, 2, 3, Layout{}, {255, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 0});
    const BlockTree tree = buildFromImage(image.view, 2, 2, 0.0f);
    // Two of the four pixels are lit in each of the first two channels: 510 / 4 = 127.5, stored as
    // 127.
    const std::uint8_t expected[] = {127, 127, 0};
    CHECK(tree.kind() == NodeKind::Constant && std::memcmp(tree.getPixels(), expected, 3) == 0);
}

TEST_CASE(parametersThatMakeNoTreeAreRefused) {
    struct Case {
        const char* name;
        std::size_t rows, columns, channels;
        std::uint32_t pixelsPerBlock, blocksPerBlock;
        float threshold;
        const char* message;  // nullptr where the wording is free
    };
    // Rows with several faults pin the order of the checks: image size first, then block sizes,
    // then threshold. A side of 2 multiplied by 1 never reaches 5, and 65536 * 65536 is 2^32,
    // which wraps to 0 in 32 bits. NaN compares false with everything, so a test for a negative
    // threshold alone would let it through.
    const Case cases[] = {
        {"no rows", 0, 4, 1, 2, 2, 0.0f, "Not a image"},
        {"no columns", 4, 0, 1, 2, 2, 0.0f, "Not a image"},
        {"no channels", 4, 4, 0, 2, 2, 0.0f, "Not a image"},
        {"no image wins over the other faults", 0, 4, 1, 0, 2, -1.0f, "Not a image"},
        {"pixels per block 0", 4, 4, 1, 0, 2, -1.0f, "Pixels per block or blocks per block is zero"},
        {"blocks per block 0", 4, 4, 1, 4, 0, 0.0f, "Pixels per block or blocks per block is zero"},
        {"negative threshold", 4, 4, 1, 2, 2, -0.5f, "Color thershold < 0"},
        {"NaN threshold", 4, 4, 1, 2, 2, std::numeric_limits<float>::quiet_NaN(), nullptr},
        {"blocks per block 1 while the side must grow", 5, 5, 1, 2, 1, 0.0f, nullptr},
        {"children per block would wrap", 5, 5, 1, 2, 65536, 0.0f, nullptr},
        {"pixel block of 2^32 bytes", 5, 5, 1, 65536, 2, 0.0f, nullptr},
        {"pixel block above 2^32 bytes", 5, 5, 4, 32768, 2, 0.0f, nullptr},
    };
    for (const Case& c : cases) {
        const StridedImage image = makeStridedImage(c.rows, c.columns, c.channels, Layout{}, {1, 2, 3});
        // The helper's own prediction must agree with the builder, which is tried next on the same
        // parameters.
        CHECK_MSG(mustBeRefused(c.rows, c.columns, c.channels, c.pixelsPerBlock, c.blocksPerBlock, c.threshold),
                  c.name);
        try {
            buildFromImage(image.view, c.pixelsPerBlock, c.blocksPerBlock, c.threshold);
            // Reached only when the build returns; an exception of another type is not caught here
            // either.
            CHECK_MSG(false, std::string(c.name) + ": built a tree");
        } catch (const InvalidParameters& error) {
            // The comparison is exact, so the table's wording must match the thrown text letter
            // for letter.
            if (c.message) CHECK_MSG(std::string(error.what()) == c.message, std::string(c.name) + ": " + error.what());
        }
    }
}
