/*
 * Tests the window functions against results recomputed the slow way, one pixel at a time.
 * canvasByte walks from the root to a single byte and serves as the reference for both the
 * rendering and the squared error. The leaf listing is judged by geometry instead: its squares,
 * clipped to the window, must cover each pixel exactly once. windowFault runs these three checks
 * on one window and adds the window's size and position to the first fault. statisticsFault stands
 * apart and measures the whole tree against its real encoding.
 */
#include "window_check.hpp"

#include <algorithm>
#include <vector>

#include "draw/leaf_listing.hpp"
#include "draw/squared_error.hpp"
#include "draw/tree_statistics.hpp"
#include "draw/window_render.hpp"
#include "file/block_file.hpp"

namespace tavok::testing {

namespace {

std::string at(std::uint64_t row, std::uint64_t column) {
    return " at (" + std::to_string(row) + ", " + std::to_string(column) + ")";
}

// The running index i advances by channel, then column, then row, so the output must be packed row
// by row with the channels of a pixel adjacent and no padding.
std::string renderedFault(const BlockImage& root, const CanvasWindow& window) {
    const std::uint32_t channels = root.getChannels();
    // Filled beforehand, so that a byte left unwritten shows.
    std::vector<std::uint8_t> out(windowBytes(root, window), 0xA5);
    renderWindow(root, window, out.data(), out.size());
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < window.rows; ++y)
        for (std::uint32_t x = 0; x < window.columns; ++x)
            for (std::uint32_t k = 0; k < channels; ++k, ++i)
                if (out[i] != canvasByte(root, window.top + y, window.left + x, k))
                    return "renderWindow differs from the tree" + at(window.top + y, window.left + x);
    return {};
}

// The listing receives bare pointers without a length, so the columns must be sized by a count
// over the same root and window. Entries it leaves unwritten keep kind 0 and are reported as
// unknown.
std::string leavesFault(const BlockImage& root, const CanvasWindow& window) {
    const std::size_t count = countLeavesIn(root, window);
    std::vector<std::uint8_t> kind(count);
    std::vector<std::int64_t> row(count), column(count), side(count);
    listLeavesIn(root, window, LeafColumns{kind.data(), row.data(), column.data(), side.data()});
    std::vector<unsigned> covered(window.pixels(), 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (kind[i] != 'B' && kind[i] != 'C' && kind[i] != 'E') return "a leaf of unknown kind";
        const auto top = static_cast<std::uint64_t>(row[i]), left = static_cast<std::uint64_t>(column[i]);
        const auto length = static_cast<std::uint64_t>(side[i]);
        bool overlaps = false;
        // Leaves may reach beyond the window, so only the shared part is counted. A leaf with no
        // shared part runs neither loop body and leaves overlaps false.
        for (std::uint64_t y = std::max<std::uint64_t>(top, window.top); y < std::min(top + length, window.bottom());
             ++y)
            for (std::uint64_t x = std::max<std::uint64_t>(left, window.left);
                 x < std::min(left + length, window.right()); ++x) {
                ++covered[(y - window.top) * window.columns + (x - window.left)];
                overlaps = true;
            }
        if (!overlaps) return "a listed leaf lies outside the window" + at(top, left);
    }
    // A count of 0 is a gap and 2 or more an overlap. The index turns back into a position: with 4
    // columns, p = 5 is row 1, column 1 of the window.
    for (std::size_t p = 0; p < covered.size(); ++p)
        if (covered[p] != 1)
            return "a pixel of the window lies in " + std::to_string(covered[p]) + " listed leaves" +
                   at(window.top + p / window.columns, window.left + p % window.columns);
    return {};
}

// An image that differs from the canvas by a pattern, read through reversed rows and a
// channel stride of 2, compared with the plain sum of its squared differences.
std::string errorFault(const BlockImage& root, const CanvasWindow& window) {
    const std::uint32_t channels = root.getChannels();
    // With no rows, window.rows - 1 below would wrap around.
    if (window.pixels() == 0 || channels == 0) return {};
    const std::size_t rowBytes = std::size_t{window.columns} * channels * 2;
    std::vector<std::uint8_t> storage(window.rows * rowBytes);
    std::vector<std::uint64_t> expected(channels, 0);
    for (std::uint32_t y = 0; y < window.rows; ++y)
        for (std::uint32_t x = 0; x < window.columns; ++x)
            for (std::uint32_t k = 0; k < channels; ++k) {
                const std::uint8_t canvas = canvasByte(root, window.top + y, window.left + x, k);
                // The sum wraps to a byte, so the difference can be negative: canvas 200 with y =
                // 0, x = 0, k = 1 gives 301, stored as 45, a difference of -155 and a square of
                // 24025.
                const auto value = static_cast<std::uint8_t>(canvas + (y * 7 + x * 13 + k * 101) % 256);
                storage[(window.rows - 1 - y) * rowBytes + (std::size_t{x} * channels + k) * 2] = value;
                const int difference = int{value} - int{canvas};
                expected[k] += static_cast<std::uint64_t>(difference * difference);
            }
    ImageView image;
    // Points at the last stored row, which holds window row 0; the negative row stride then steps
    // back towards the start of storage.
    image.data = storage.data() + (window.rows - 1) * rowBytes;
    image.rows = window.rows;
    image.columns = window.columns;
    image.channels = channels;
    image.rowStride = -static_cast<std::ptrdiff_t>(rowBytes);
    image.columnStride = static_cast<std::ptrdiff_t>(channels) * 2;
    image.channelStride = 2;
    if (squaredError(root, image, window.top, window.left) != expected)
        return "squaredError differs from the plain sum";
    return {};
}

}  // namespace

// Row and column must be below the root's side, or the child index runs past the children. Each
// step makes them relative to the chosen child: with side 8 and 2 blocks per side, (5, 2) goes to
// child 2 as (1, 2).
std::uint8_t canvasByte(const BlockImage& root, std::uint64_t row, std::uint64_t column, std::uint32_t channel) {
    const BlockImage* node = &root;
    while (node->kind() == NodeKind::Internal) {
        const std::uint64_t childSide = node->getResolution() / node->getBlocksPerBlock();
        const std::uint64_t i = row / childSide, j = column / childSide;
        row -= i * childSide;
        column -= j * childSide;
        node = node->getChildren() + (i * node->getBlocksPerBlock() + j);
    }
    switch (node->kind()) {
        case NodeKind::Constant: return node->getPixels()[channel];
        case NodeKind::Pixel:
            return node->getPixels()[(row * node->getPixelsPerBlock() + column) * node->getChannels() + channel];
        default: return 0;
    }
}

std::string windowFault(const BlockImage& root, const CanvasWindow& window) {
    // The list is built before the loop starts, so all three checks run even when the first finds
    // a fault.
    for (const std::string& fault : {renderedFault(root, window), leavesFault(root, window), errorFault(root, window)})
        if (!fault.empty())
            return fault + " in the window " + std::to_string(window.rows) + " x " + std::to_string(window.columns) +
                   at(window.top, window.left);
    return {};
}

std::string statisticsFault(const BlockImage& root) {
    const TreeStatistics statistics = treeStatistics(root);
    const std::size_t encoded = encodeBlockFile(root).size();
    if (statistics.fileBytes != encoded)
        return "statistics count " + std::to_string(statistics.fileBytes) + " file bytes, the encoding has " +
               std::to_string(encoded);
    return {};
}

}  // namespace tavok::testing
