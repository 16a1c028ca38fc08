#include "lazy/lazy_block_file.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "draw/patch_drawing.hpp"
#include "file/channel_sums.hpp"
#include "file/record_checks.hpp"
#include "file/record_walk.hpp"
#include "platform/checked_arithmetic.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"

namespace tavok {

namespace {

// An overview is summed a band of rows at a time, so that its sums take about this much.
constexpr std::size_t kOverviewBandBytes = std::size_t{4} << 20;
// An overview covering fewer canvas pixels than this is summed on the calling thread: reading
// and summing them takes less than starting helpers.
constexpr std::uint64_t kParallelOverviewPixels = std::uint64_t{1} << 22;
// Bands per thread when an overview is shared out: enough that a thread finishing early finds
// another, few enough that the subtrees a band reads are rarely cut by its edges.
constexpr std::size_t kOverviewBandsPerThread = 4;

// The products are checked because a wrapped one could equal the size of a buffer that is far too
// small. A window of 100 rows and 50 columns in 3 channels gives 15000.
std::size_t outputBytes(const CanvasWindow& window, std::size_t channels) {
    std::size_t pixels = 0;
    std::size_t bytes = 0;
    if (multiplyOverflows(std::size_t{window.rows}, std::size_t{window.columns}, &pixels) ||
        multiplyOverflows(pixels, channels, &bytes))
        throw std::overflow_error("The rendered window would not fit in memory");
    return bytes;
}

// The part of a square (side, top-left at row, column) that lies in a window.
struct Overlap {
    // Both ranges are half open: a square of side 4 at row 6, in a window of rows 0 to 8, gives
    // fromRow 6 and toRow 8. For a square outside the window, from is not below to, so taking
    // their difference needs a square that meets the window.
    std::uint64_t fromRow;
    std::uint64_t toRow;
    std::uint64_t fromColumn;
    std::uint64_t toColumn;

    Overlap(std::uint64_t row, std::uint64_t column, std::uint64_t side, const CanvasWindow& window)
        : fromRow(std::max<std::uint64_t>(row, window.top)),
          toRow(std::min(row + side, window.bottom())),
          fromColumn(std::max<std::uint64_t>(column, window.left)),
          toColumn(std::min(column + side, window.right())) {}
};

// The sums of an overview's band of cells: cell (i, j) covers canvas rows (top + i) x step
// up to the next cell's or the canvas's edge, and the same columns.
class OverviewSums {
public:
    // All sums start at 0, so pixels for which nothing is added, such as those of an empty block,
    // still count as 0 in the mean.
    OverviewSums(std::uint32_t step, const CanvasWindow& cells, std::uint32_t canvasSide, std::uint32_t channels)
        : step_(step),
          cells_(cells),
          side_(canvasSide),
          channels_(channels),
          sums_(std::size_t{cells.rows} * cells.columns * channels, 0) {
        // cells counts in overview cells, region_ in canvas pixels. With step 4 and canvas side
        // 10, two rows of cells from row 1 start at 4 and end at min(12, 10), so the region has 6
        // rows. Cells beyond the overview would put that end before the start and wrap the
        // difference.
        const std::uint64_t top = std::uint64_t{cells.top} * step;
        const std::uint64_t left = std::uint64_t{cells.left} * step;
        region_.top = static_cast<std::uint32_t>(top);
        region_.left = static_cast<std::uint32_t>(left);
        region_.rows = static_cast<std::uint32_t>(edge(cells.top + std::uint64_t{cells.rows}) - top);
        region_.columns = static_cast<std::uint32_t>(edge(cells.left + std::uint64_t{cells.columns}) - left);
    }

    // The canvas pixels that the cells cover.
    const CanvasWindow& region() const noexcept { return region_; }

    // Whether a square lies in one cell.
    bool inOneCell(std::uint64_t row, std::uint64_t column, std::uint64_t side) const noexcept {
        // With step 4, a square of side 4 at row 4 spans rows 4 to 7 and stays in cell row 1; at
        // row 2 it spans 2 to 5 and crosses into the next.
        return row / step_ == (row + side - 1) / step_ && column / step_ == (column + side - 1) / step_;
    }

    // The sums of the cell at canvas pixel (row, column).
    std::uint64_t* cellAt(std::uint64_t row, std::uint64_t column) noexcept {
        // The pixel must lie in the region, or these differences wrap. Any pixel of a cell leads
        // to the same sums, so callers pass whichever corner they have at hand.
        const std::uint64_t i = row / step_ - cells_.top;
        const std::uint64_t j = column / step_ - cells_.left;
        return sums_.data() + (i * cells_.columns + j) * channels_;
    }

    // Adds colour (channels bytes) to every pixel of a square within the region.
    void addUniform(const std::uint8_t* colour, std::uint64_t row, std::uint64_t column, std::uint64_t side) {
        const Overlap part(row, column, side, region_);
        for (std::uint64_t y = part.fromRow; y < part.toRow;) {
            // The square is cut at cell edges, and each piece adds colour times area in one go.
            // With step 4, a square of side 4 at (2, 2) is cut at row 4 and column 4 into four
            // pieces of 4 pixels, one for each cell it touches.
            const std::uint64_t yEnd = std::min(part.toRow, (y / step_ + 1) * step_);
            for (std::uint64_t x = part.fromColumn; x < part.toColumn;) {
                const std::uint64_t xEnd = std::min(part.toColumn, (x / step_ + 1) * step_);
                const std::uint64_t area = (yEnd - y) * (xEnd - x);
                std::uint64_t* cell = cellAt(y, x);
                for (std::uint32_t k = 0; k < channels_; ++k) cell[k] += colour[k] * area;
                x = xEnd;
            }
            y = yEnd;
        }
    }

    // Adds a pixel block's pixels that lie in the region.
    void addPixels(const std::uint8_t* pixels, std::uint64_t row, std::uint64_t column, std::uint64_t side) {
        const std::size_t rowBytes = static_cast<std::size_t>(side) * channels_;
        // The region consists of whole cells, so a block that meets it and stays in one cell lies
        // wholly inside. Its rows can then be summed as one run without clipping.
        if (inOneCell(row, column, side)) {
            std::uint32_t channel = 0;
            addChannelSums(pixels, rowBytes * side, channels_, channel, cellAt(row, column));
            return;
        }
        const Overlap part(row, column, side, region_);
        for (std::uint64_t y = part.fromRow; y < part.toRow; ++y) {
            // y and x are canvas positions; the block's own row and column are taken off to find
            // the pixel in its payload.
            const std::uint8_t* line = pixels + (y - row) * rowBytes;
            for (std::uint64_t x = part.fromColumn; x < part.toColumn;) {
                const std::uint64_t xEnd = std::min(part.toColumn, (x / step_ + 1) * step_);
                std::uint32_t channel = 0;
                addChannelSums(line + (x - column) * channels_, static_cast<std::size_t>(xEnd - x) * channels_,
                               channels_, channel, cellAt(y, x));
                x = xEnd;
            }
        }
    }

    // Each cell's mean, rounded half up, into out: C-ordered (rows, columns, channels).
    void writeMeans(std::uint8_t* out) const {
        for (std::uint32_t i = 0; i < cells_.rows; ++i) {
            const std::uint64_t rows = extent(cells_.top + std::uint64_t{i});
            for (std::uint32_t j = 0; j < cells_.columns; ++j) {
                // Cells at the canvas's edge are divided by the pixels they really cover: with
                // step 4 and side 10 the last corner cell has 2 x 2 = 4, not 16. A sum of 10 there
                // gives 2 with remainder 2, and twice that reaches the area, so 3 is written.
                const std::uint64_t area = rows * extent(cells_.left + std::uint64_t{j});
                const std::uint64_t* cell = sums_.data() + (std::size_t{i} * cells_.columns + j) * channels_;
                for (std::uint32_t k = 0; k < channels_; ++k, ++out) {
                    // The remainder is below the area, which is at most 2^56: twice it fits.
                    const std::uint64_t mean = cell[k] / area;
                    *out = static_cast<std::uint8_t>(mean + (2 * (cell[k] % area) >= area ? 1 : 0));
                }
            }
        }
    }

private:
    // The canvas row (or column) where cell row (or column) `index` of the overview begins.
    std::uint64_t edge(std::uint64_t index) const noexcept { return std::min<std::uint64_t>(index * step_, side_); }
    std::uint64_t extent(std::uint64_t index) const noexcept { return edge(index + 1) - edge(index); }

    // Held in 64 bits so that the products with cell numbers, which can pass the canvas's side
    // before they are clipped, do not wrap at 32.
    std::uint64_t step_;
    CanvasWindow cells_;
    std::uint64_t side_;
    std::uint32_t channels_;
    std::vector<std::uint64_t> sums_;
    CanvasWindow region_;
};

SubtreeRead readOf(const IndexedNode& node) {
    return SubtreeRead{node.records, node.side, node.level, node.position, node.row, node.column};
}

// A block's kind, for messages.
std::string blockKind(std::uint8_t tag) {
    switch (tag) {
        case kInternalTag: return "an internal block";
        case kPixelTag: return "a pixel block";
        case kConstantTag: return "a constant block";
        case kEmptyTag: return "an empty block";
        default: return "no block (tag " + std::to_string(tag) + ")";
    }
}

}  // namespace

void LazyBlockFile::window(const CanvasWindow& window, std::uint8_t* out, std::size_t outSize) const {
    const std::size_t channels = index_.header.channels;
    if (outSize != outputBytes(window, channels)) throw std::length_error("Window buffer has the wrong size");
    if (outSize == 0) return;
    const std::size_t rowBytes = std::size_t{window.columns} * channels;
    // recordPayload accepts a pixel block only where its side equals pixelsPerBlock, so this is
    // the distance between rows in every such payload.
    const std::size_t blockRowBytes = std::size_t{index_.header.pixelsPerBlock} * channels;
    // The part of a leaf's square that lies in the window; payload is a pixel block's pixels,
    // a constant block's colour, or null for an empty block.
    const auto draw = [&](std::uint8_t tag, const std::uint8_t* payload, std::uint64_t side, std::uint64_t row,
                          std::uint64_t column) {
        const Overlap part(row, column, side, window);
        const PatchTarget target{
            out + (part.fromRow - window.top) * rowBytes + (part.fromColumn - window.left) * channels, rowBytes,
            channels};
        const auto rows = static_cast<std::size_t>(part.toRow - part.fromRow);
        const auto columns = static_cast<std::size_t>(part.toColumn - part.fromColumn);
        if (tag == kPixelTag)
            copyPatch(target, rows, columns,
                      payload + (part.fromRow - row) * blockRowBytes + (part.fromColumn - column) * channels,
                      blockRowBytes);
        else fillPatch(target, rows, columns, payload);
    };
    forEachLeafIn(window,
                  [&](const LeafRecord& leaf) { draw(leaf.tag, leaf.payload, leaf.side, leaf.row, leaf.column); });
}

template <class Leaf>
void LazyBlockFile::forEachLeafIn(const CanvasWindow& window, Leaf&& leaf) const {
    std::vector<SubtreeRead> nodes;
    index_.forEachNodeIn(window, [&](const IndexedNode& node) {
        if (node.childrenIndexed) return true;
        // Constant and empty blocks too are read, a few bytes each, so that what is drawn is
        // what the file holds whatever the index says.
        nodes.push_back(readOf(node));
        return false;
    });
    readNodes(nodes, window, leaf);
}

template <class Leaf>
void LazyBlockFile::readNodes(const std::vector<SubtreeRead>& nodes, const CanvasWindow& window, Leaf&& leaf) const {
    readSubtrees(*source_, nodes, [&](const SubtreeRead& node, const SubtreeRecords& records) {
        try {
            forEachLeafInRecords(records, index_.header, name_, window, leaf);
        } catch (const BlockFileError&) {
            if (savedIndexName_.empty()) throw;
            failIndexMismatch("the records from offset " + std::to_string(node.records.begin) + " to " +
                              std::to_string(node.records.end) + " are not the subtree it places there");
        }
        checkNodeRecord(node, records);
    });
}

void LazyBlockFile::checkNodeRecord(const SubtreeRead& node, const SubtreeRecords& records) const {
    const std::uint8_t tag = index_.levels[node.depth].tags[node.position];
    const std::string where = " at offset " + std::to_string(node.records.begin);
    if (records.bytes[0] != tag)
        failIndexMismatch("the record" + where + " is " + blockKind(records.bytes[0]) + ", not " + blockKind(tag));
    // A saved index is refused unless a constant block's span is its tag and colour alone.
    if (tag != kConstantTag) return;
    for (std::uint32_t k = 0; k < index_.header.channels; ++k)
        if (records.bytes[1 + k] != index_.colour(node.depth, node.position, k))
            failIndexMismatch("the constant block" + where + " has another colour than the index gives it");
}

void LazyBlockFile::failIndexMismatch(const std::string& fault) const {
    if (savedIndexName_.empty()) failBlockFile(name_, fault + ": the file changed after it was indexed");
    throw BlockFileError(savedIndexName_ + " does not describe " + name_ + ": " + fault);
}

std::vector<LeafRecord> LazyBlockFile::leaves(const CanvasWindow& window) const {
    std::vector<LeafRecord> found;
    forEachLeafIn(window, [&](const LeafRecord& leaf) {
        // The payload points into memory that does not outlast the visit, so it is cleared and
        // only the leaf's place, tag and square are kept.
        found.push_back(leaf);
        found.back().payload = nullptr;
    });
    // Records lie in the tree's order in the file.
    std::sort(found.begin(), found.end(), [](const LeafRecord& a, const LeafRecord& b) { return a.offset < b.offset; });
    return found;
}

std::uint32_t LazyBlockFile::overviewSide(std::uint32_t step) const {
    if (step == 0) throw InvalidParameters("step must be 1 or more, got 0");
    // Cells are clipped to the canvas, so a cell's side is at most the smaller of step and canvas
    // side. Only when both pass the limit could a cell grow too large; within 2^56 pixels, a sum
    // of bytes up to 255 still fits 64 bits.
    if (step > kLargestOverviewStep && side() > kLargestOverviewStep)
        throw InvalidParameters(
            "step " + std::to_string(step) + " would average more than 2^56 pixels into one: " + "at most " +
            std::to_string(kLargestOverviewStep) + " on a canvas of side " + std::to_string(side()));
    // Rounds up so that a partial last cell counts: side 10 with step 4 gives 3. The sum is taken
    // in 64 bits because side plus step can pass 32.
    return static_cast<std::uint32_t>((std::uint64_t{side()} + step - 1) / step);
}

void LazyBlockFile::overview(std::uint32_t step, const CanvasWindow& window, std::uint8_t* out,
                             std::size_t outSize) const {
    const std::uint32_t overviewSide = this->overviewSide(step);
    if (window.bottom() > overviewSide || window.right() > overviewSide)
        throw InvalidParameters("the window lies outside the overview of side " + std::to_string(overviewSide));
    if (step == 1) return this->window(window, out, outSize);
    const std::size_t channels = index_.header.channels;
    if (outSize != outputBytes(window, channels)) throw std::length_error("Window buffer has the wrong size");
    if (outSize == 0) return;
    const std::size_t rowBytes = std::size_t{window.columns} * channels;
    std::size_t bandRows = std::clamp<std::size_t>(kOverviewBandBytes / 8 / rowBytes, 1, std::size_t{window.rows});
    // Every band is summed on its own, into its own rows of out, so the bands may be shared out
    // among threads in any order and give the same bytes; a failure is that of the first band
    // that fails, as on one thread.
    const std::uint64_t canvasPixels = std::uint64_t{window.rows} * window.columns * step * step;
    const ThreadShare share(canvasPixels < kParallelOverviewPixels ? 1 : threadsFor(0, window.rows));
    if (share.threads() > 1) {
        const std::size_t bands = std::size_t{share.threads()} * kOverviewBandsPerThread;
        bandRows = std::min(bandRows, std::max<std::size_t>(1, (window.rows + bands - 1) / bands));
    }
    runTasks((window.rows + bandRows - 1) / bandRows, share.threads(), [&](std::size_t index, unsigned) {
        const std::size_t done = index * bandRows;
        const CanvasWindow band{window.top + static_cast<std::uint32_t>(done), window.left,
                                static_cast<std::uint32_t>(std::min<std::size_t>(bandRows, window.rows - done)),
                                window.columns};
        overviewBand(step, band, out + done * rowBytes);
    });
}

void LazyBlockFile::overviewBand(std::uint32_t step, const CanvasWindow& cells, std::uint8_t* out) const {
    const std::uint32_t channels = index_.header.channels;
    OverviewSums sums(step, cells, side(), channels);
    std::vector<SubtreeRead> nodes;
    index_.forEachNodeIn(sums.region(), [&](const IndexedNode& node) {
        if (sums.inOneCell(node.row, node.column, node.side)) {
            // Whole nodes count by their sums, read or not.
            std::uint64_t* cell = sums.cellAt(node.row, node.column);
            for (std::uint32_t k = 0; k < channels; ++k) cell[k] += index_.pixelSum(node.level, node.position, k);
            return false;
        }
        if (node.childrenIndexed) return true;
        nodes.push_back(readOf(node));
        return false;
    });
    readNodes(nodes, sums.region(), [&](const LeafRecord& leaf) {
        if (leaf.tag == kPixelTag) sums.addPixels(leaf.payload, leaf.row, leaf.column, leaf.side);
        else if (leaf.tag == kConstantTag) sums.addUniform(leaf.payload, leaf.row, leaf.column, leaf.side);
    });
    sums.writeMeans(out);
}

}  // namespace tavok
