// The exact split mode: a region stays one block only when its pixels, the black margin
// included, are all the same in every channel, so that the tree renders back its canvas.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "construction/construction.hpp"
#include "construction_check.hpp"
#include "draw/render.hpp"
#include "file/block_file.hpp"
#include "strided_image.hpp"
#include "tree_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

using Colour = std::vector<std::uint8_t>;

// Black, then colours of equal energy side by side: 255 in one channel or in another, 5 in one
// channel or 3 and 4 in two. Only a comparison channel by channel tells them apart.
std::vector<Colour> equalEnergyPalette(std::size_t channels) {
    std::vector<Colour> colours{Colour(channels, 0)};
    for (std::size_t k = 0; k < channels; ++k) {
        colours.emplace_back(channels, 0);
        colours.back()[k] = 255;
        colours.emplace_back(channels, 0);
        colours.back()[k] = 5;
        if (k + 1 < channels) {
            colours.emplace_back(channels, 0);
            colours.back()[k] = 3;
            colours.back()[k + 1] = 4;
        }
    }
    return colours;
}

class Random {
public:
    explicit Random(std::uint32_t seed) : state_(seed) {}
    std::uint32_t below(std::uint32_t bound) {
        state_ = state_ * 1664525u + 1013904223u;
        return (state_ >> 8) % bound;
    }

private:
    std::uint32_t state_;
};

// Writes channel k of pixel (row, column) through the view's strides.
void setPixel(StridedImage& image, std::size_t row, std::size_t column, const Colour& colour) {
    const std::ptrdiff_t start = image.view.data - image.storage.get();
    for (std::size_t k = 0; k < colour.size(); ++k)
        image.storage[static_cast<std::size_t>(start + static_cast<std::ptrdiff_t>(row) * image.view.rowStride +
                                               static_cast<std::ptrdiff_t>(column) * image.view.columnStride +
                                               static_cast<std::ptrdiff_t>(k) * image.view.channelStride)] = colour[k];
}

// Four quarters: one flat colour; single pixels of equal-energy colours; stripes of them a few
// rows high, so that rows are uniform but differ; cells of them with a pixel of noise here and
// there. A broadcast axis makes pixels share bytes: the image is then whatever was written last.
StridedImage paintedImage(std::size_t rows, std::size_t columns, std::size_t channels, const Layout& layout,
                          std::uint32_t seed) {
    StridedImage image = makeStridedImage(rows, columns, channels, layout, {});
    const std::vector<Colour> palette = equalEnergyPalette(channels);
    const auto count = static_cast<std::uint32_t>(palette.size());
    Random random(seed);
    const Colour& flat = palette[1 + random.below(count - 1)];
    std::vector<Colour> stripes(rows), cells((rows / 4 + 1) * (columns / 4 + 1));
    for (Colour& stripe : stripes) stripe = palette[random.below(count)];
    for (Colour& cell : cells) cell = palette[random.below(count)];
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < columns; ++j) {
            const bool top = i < rows / 2;
            const bool left = j < columns / 2;
            Colour colour = top && left ? flat
                            : top       ? palette[random.below(count)]
                            : left      ? stripes[i / 3]
                                        : cells[(i / 4) * (columns / 4 + 1) + j / 4];
            if (!top && !left && random.below(40) == 0) colour[random.below(static_cast<std::uint32_t>(channels))] ^= 1;
            setPixel(image, i, j, colour);
        }
    }
    return image;
}

StridedImage flatImage(std::size_t rows, std::size_t columns, const Colour& colour) {
    StridedImage image = makeStridedImage(rows, columns, colour.size(), Layout{}, {});
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < columns; ++j) setPixel(image, i, j, colour);
    return image;
}

std::vector<std::uint8_t> rendered(const BlockImage& tree, unsigned threads = 1) {
    std::vector<std::uint8_t> out(renderedSize(tree), 0xA5);
    render(tree, out.data(), out.size(), threads);
    return out;
}

BlockTree buildExact(const StridedImage& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                     unsigned threads = 1) {
    return buildFromImage(image.view, pixelsPerBlock, blocksPerBlock, 0.0f, threads, SplitMode::Exact);
}

// The canvas that the image on a tree of this side must render as.
std::vector<std::uint8_t> canvasOf(const StridedImage& image, std::uint32_t pixelsPerBlock,
                                   std::uint32_t blocksPerBlock) {
    const std::uint64_t side =
        expectedCanvasSide(std::max(image.view.rows, image.view.columns), pixelsPerBlock, blocksPerBlock);
    return centredCanvas(image, side);
}

Layout broadcastColumns() {
    Layout layout;
    layout.broadcastAxis = kColumns;
    return layout;
}

struct ExactCase {
    const char* name;
    std::size_t rows, columns, channels;
    Layout layout;
    std::uint32_t pixelsPerBlock, blocksPerBlock;
};

}  // namespace

TEST_CASE(exactTreesRenderTheirCanvas) {
    const ExactCase cases[] = {
        {"one channel, margins left and right", 30, 21, 1, Layout{}, 2, 2},
        {"two channels, blocks per block 3", 26, 27, 2, Layout{}, 1, 3},
        {"three channels filling the canvas", 32, 32, 3, Layout{}, 4, 2},
        {"three channels, odd margins", 37, 45, 3, Layout{}, 3, 2},
        {"four channels, pixels per block 8", 50, 61, 4, Layout{}, 8, 2},
        {"five channels", 17, 12, 5, Layout{}, 2, 2},
        {"planar three channels", 40, 33, 3, planar(), 4, 2},
        {"reversed rows and columns, padded", 29, 35, 2, reversedAndPadded(), 2, 4},
        {"broadcast columns", 24, 20, 3, broadcastColumns(), 2, 2},
        {"image smaller than one pixel block", 3, 5, 3, Layout{}, 8, 2},
        {"one pixel", 1, 1, 4, Layout{}, 1, 2},
        // Pixel blocks above 64 KiB are measured row by row, from a packed image or not.
        {"large pixel blocks", 330, 330, 3, Layout{}, 160, 2},
        {"large pixel blocks, planar", 300, 170, 3, planar(), 160, 2},
        // Large enough to be read in staged squares away from the image's corner.
        {"many staged squares", 300, 260, 3, Layout{}, 4, 2},
    };
    std::uint32_t seed = 3;
    for (const ExactCase& c : cases) {
        const StridedImage image = paintedImage(c.rows, c.columns, c.channels, c.layout, seed++);
        // Besides the leaves and render, every node is checked: one block exactly where its
        // region is of one colour.
        const std::string fault = buildAndCheck(image, c.pixelsPerBlock, c.blocksPerBlock, 0.0f, SplitMode::Exact);
        CHECK_MSG(fault.empty(), std::string(c.name) + ": " + fault);
        CHECK_MSG(rendered(buildExact(image, c.pixelsPerBlock, c.blocksPerBlock)) ==
                      canvasOf(image, c.pixelsPerBlock, c.blocksPerBlock),
                  c.name);
    }
}

TEST_CASE(exactModeTellsEqualEnergiesApart) {
    // Red next to blue, and (3, 4, 0) next to (5, 0, 0): the spread rule sees one intensity and
    // makes one block of their average; the exact mode keeps every pixel.
    const StridedImage redBlue = makeStridedImage(2, 2, 3, Layout{}, {255, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0});
    const StridedImage threeFourFive = makeStridedImage(4, 4, 3, Layout{}, {3, 4, 0, 5, 0, 0, 0, 3, 4});
    for (const StridedImage* image : {&redBlue, &threeFourFive}) {
        CHECK(buildFromImage(image->view, 1, 2, 0.0f).kind() == NodeKind::Constant);
        const BlockTree exact = buildExact(*image, 1, 2);
        CHECK(exact.kind() == NodeKind::Internal);
        CHECK(rendered(exact) == canvasOf(*image, 1, 2));
    }
}

TEST_CASE(exactTreeOfAUniformCanvasIsOneBlock) {
    struct Case {
        const char* name;
        std::size_t rows, columns;
        Colour colour;
        std::uint32_t pixelsPerBlock, blocksPerBlock;
    };
    const Case cases[] = {
        {"grey filling its canvas", 16, 16, {9}, 2, 2},
        {"colour filling its canvas", 27, 27, {200, 17, 0, 255}, 1, 3},
        {"black with margins", 5, 3, {0, 0, 0}, 2, 2},
        {"black as large as a pixel block", 300, 200, {0, 0, 0}, 160, 2},
        {"colour as large as a pixel block", 160, 160, {1, 2, 3}, 160, 2},
    };
    for (const Case& c : cases) {
        const BlockTree tree = buildExact(flatImage(c.rows, c.columns, c.colour), c.pixelsPerBlock, c.blocksPerBlock);
        CHECK_MSG(tree.kind() == NodeKind::Constant, c.name);
        if (tree.kind() == NodeKind::Constant)
            CHECK_MSG(std::memcmp(tree.getPixels(), c.colour.data(), c.colour.size()) == 0, c.name);
    }
    // The margin is black: a colour that does not fill its canvas is not one block.
    const BlockTree framed = buildExact(flatImage(5, 3, {9, 9, 9}), 2, 2);
    CHECK(framed.kind() == NodeKind::Internal);
}

TEST_CASE(exactSharedBuildsGiveTheOneThreadTree) {
    // Above the size where builds are shared out, in every region shape: margins on two sides,
    // one channel, several per side.
    const ExactCase cases[] = {
        {"three channels, margins above and below", 700, 1000, 3, Layout{}, 4, 2},
        {"one channel", 1100, 1030, 1, Layout{}, 2, 2},
        {"four channels, three per side", 600, 560, 4, Layout{}, 3, 3},
        {"reversed, padded", 700, 800, 2, reversedAndPadded(), 8, 2},
    };
    std::uint32_t seed = 40;
    for (const ExactCase& c : cases) {
        const StridedImage image = paintedImage(c.rows, c.columns, c.channels, c.layout, seed++);
        const BlockTree alone = buildExact(image, c.pixelsPerBlock, c.blocksPerBlock, 1);
        CHECK_MSG(rendered(alone) == canvasOf(image, c.pixelsPerBlock, c.blocksPerBlock), c.name);
        const std::vector<std::uint8_t> aloneBytes = encodeBlockFile(alone, 1);
        for (unsigned threads : {2u, 3u, 8u, 0u}) {
            const BlockTree shared = buildExact(image, c.pixelsPerBlock, c.blocksPerBlock, threads);
            CHECK_MSG(encodeBlockFile(shared, 1) == aloneBytes, c.name + (" on " + std::to_string(threads)));
        }
    }
}
