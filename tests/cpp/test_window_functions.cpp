// Windows of the canvas: rendered, listed and measured as the tree says, pixel by pixel; the
// statistics count exactly the encoded bytes.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "block_file_samples.hpp"
#include "check.hpp"
#include "construction/construction.hpp"
#include "draw/squared_error.hpp"
#include "draw/window_render.hpp"
#include "platform/errors.hpp"
#include "strided_image.hpp"
#include "tree/block_image.hpp"
#include "tree/canvas_window.hpp"
#include "tree_check.hpp"
#include "window_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

// Pairs a tree with a label that goes into failure messages, since the same checks run over many
// trees and a bare fault would not say which one broke.
struct NamedTree {
    std::string name;
    BlockTree tree;
};

// Gathers trees from three sources: decoded sample files, images run through the construction, and
// a zero canvas. Decoded trees matter because they may hold empty blocks, which the other two
// sources never make.
std::vector<NamedTree> sampleTrees() {
    std::vector<NamedTree> trees;
    for (const NamedBytes& sample : acceptedBlockFiles()) trees.push_back({sample.name, decodeBytes(sample.bytes)});
    // Filled by position below: Shape{20, 17, 3, 4, 2, 0.1f} is 20 rows, 17 columns, 3 channels,
    // pixelsPerBlock 4, blocksPerBlock 2. Neighbouring members share a type, so a swapped pair
    // would still compile.
    struct Shape {
        std::size_t rows, columns, channels;
        std::uint32_t pixelsPerBlock, blocksPerBlock;
        float threshold;
    };
    // Channel counts with their own error loops (1 to 4) and the general one (6).
    for (const Shape& shape : {Shape{13, 9, 1, 2, 2, 0.0f}, Shape{20, 17, 3, 4, 2, 0.1f}, Shape{11, 30, 4, 3, 3, 0.05f},
                               Shape{9, 9, 2, 1, 3, 0.2f}, Shape{10, 7, 6, 2, 2, 0.3f}}) {
        const StridedImage image =
            makeStridedImage(shape.rows, shape.columns, shape.channels, Layout{}, patchyBytes(211, 5));
        trees.push_back({"built " + std::to_string(shape.rows) + "x" + std::to_string(shape.columns) + "x" +
                             std::to_string(shape.channels),
                         buildFromImage(image.view, shape.pixelsPerBlock, shape.blocksPerBlock, shape.threshold)});
    }
    trees.push_back({"zeros", BlockImage::zeros(10, 10, 2, 2, 3)});
    return trees;
}

}  // namespace

TEST_CASE(windows_of_the_sample_trees_match_the_tree) {
    for (const NamedTree& sample : sampleTrees()) {
        CHECK_MSG(statisticsFault(sample.tree).empty(), sample.name + ": " + statisticsFault(sample.tree));
        // Small windows, whatever the side: every place in small trees, a few in large ones.
        const std::uint32_t side = sample.tree.getResolution();
        std::vector<std::uint32_t> starts;
        // Starts run up to side itself, where the window is empty but still valid. A side of 16
        // gives 17 x 17 corners times 20 sizes, 5780 windows; a larger side gets 7 x 7 corners,
        // 980 windows. Having side above 16 in the second branch also keeps the unsigned side - 7
        // from wrapping.
        if (side <= 16)
            for (std::uint32_t start = 0; start <= side; ++start) starts.push_back(start);
        else starts = {0, 1, side / 3, side / 2, side - 7, side - 1, side};
        for (const std::uint32_t top : starts)
            for (const std::uint32_t left : starts)
                for (const std::uint32_t rows : {0u, 1u, 2u, 5u, 16u})
                    for (const std::uint32_t columns : {0u, 1u, 3u, 16u}) {
                        // Clamped to the canvas: with side 16, top 15 and rows 5 this leaves 1
                        // row, and top 16 leaves none. No start exceeds side, so the subtractions
                        // cannot wrap.
                        const CanvasWindow window{top, left, std::min(rows, side - top),
                                                  std::min(columns, side - left)};
                        const std::string fault = windowFault(sample.tree, window);
                        // Stops the whole test at the first fault, so one broken tree does not
                        // report thousands of windows; later samples then go unchecked.
                        if (!fault.empty()) {
                            CHECK_MSG(fault.empty(), sample.name + ": " + fault);
                            return;
                        }
                    }
    }
}

TEST_CASE(a_small_window_of_a_huge_canvas) {
    // 2^31 pixels on a side, 28 levels deep: only the leaves under the window are touched.
    const BlockTree tree = BlockImage::zeros(1u << 31, 1, 1, 8, 2);
    // The five rows end exactly at the canvas's last row, and the columns begin at the midpoint,
    // on the boundary between the root's two halves.
    CHECK(windowFault(tree, CanvasWindow{(1u << 31) - 5, 1u << 30, 5, 7}).empty());
}

TEST_CASE(windows_must_lie_within_the_canvas) {
    const CanvasWindow whole = windowWithin(8, 0, 0, std::nullopt, std::nullopt);
    CHECK(whole.rows == 8 && whole.columns == 8);
    // An omitted size extends to the edge: 8 - 3 = 5 rows. A start equal to the side is allowed
    // and leaves 0 columns.
    const CanvasWindow rest = windowWithin(8, 3, 8, std::nullopt, std::nullopt);
    CHECK(rest.top == 3 && rest.rows == 5 && rest.left == 8 && rest.columns == 0);
    CHECK_THROWS(InvalidParameters, windowWithin(8, -1, 0, 1, 1));
    // A start past the side is refused even when the window would be empty.
    CHECK_THROWS(InvalidParameters, windowWithin(8, 0, 9, 1, 0));
    CHECK_THROWS(InvalidParameters, windowWithin(8, 4, 0, 5, 1));
    CHECK_THROWS(InvalidParameters, windowWithin(8, 0, 0, 1, -1));
    // Here top + rows would overflow a signed 64-bit integer, so the bounds check must not depend
    // on that sum.
    CHECK_THROWS(InvalidParameters, windowWithin(0xFFFFFFFFu, 1, 0, INT64_MAX, 1));
}

TEST_CASE(a_window_buffer_of_the_wrong_size_is_refused) {
    const BlockTree tree = BlockImage::zeros(4, 4, 3, 2, 2);
    // One byte more than the 12 that the window needs: the size must match exactly, and a larger
    // buffer is refused too.
    std::vector<std::uint8_t> out(2 * 2 * 3 + 1);
    CHECK_THROWS(std::length_error, renderWindow(tree, CanvasWindow{0, 0, 2, 2}, out.data(), out.size()));
}

TEST_CASE(an_image_that_does_not_fit_the_tree_is_refused) {
    const BlockTree tree = BlockImage::zeros(4, 4, 3, 2, 2);
    const StridedImage image = makeStridedImage(2, 2, 3, Layout{}, patchyBytes(12, 1));
    const StridedImage oneChannel = makeStridedImage(2, 2, 1, Layout{}, patchyBytes(4, 1));
    const StridedImage noRows = makeStridedImage(0, 2, 3, Layout{}, {});
    // The 2x2 image at (2, 2) just reaches the far corner of the canvas of side 4; the result has
    // one entry per channel. Moving it to row 3 would need row 4, which does not exist.
    CHECK(squaredError(tree, image.view, 2, 2).size() == 3);
    CHECK_THROWS(InvalidParameters, squaredError(tree, image.view, 3, 0));
    CHECK_THROWS(InvalidParameters, squaredError(tree, image.view, 0, -1));
    CHECK_THROWS(InvalidParameters, squaredError(tree, oneChannel.view, 0, 0));
    // An image without rows is refused, unlike an empty window, which windowWithin accepts.
    CHECK_THROWS(InvalidParameters, squaredError(tree, noRows.view, 0, 0));
}
