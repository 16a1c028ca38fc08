#include "construction.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "chunk_pool.hpp"
#include "errors.hpp"
#include "pixel_statistics.hpp"
#include "small_copy.hpp"
#include "tree_shape.hpp"

namespace tavok {

const char* const kNotAnImage = "Not a image";

namespace {

// What the children of the open node at one depth reported; one node per depth is open.
struct ChildReports {
    std::vector<std::uint64_t> sums;  // channels per child, for children that did not split
    std::vector<char> split;
    std::vector<BlockImage> records;  // split children of a region at the image's edge

    void resize(std::size_t children, std::size_t channels) {
        if (split.size() >= children) return;
        sums.resize(children * channels);
        split.resize(children);
    }
};

// Pixel blocks up to this size are packed before they are measured.
constexpr std::size_t kPackedBlockBytes = std::size_t{1} << 16;

// Regions of up to this many bytes are staged (see TreeBuilder::stage).
constexpr std::uint64_t kStagedBytes = std::uint64_t{1} << 18;

// Where packed pixels inside the image are read from: origin is canvas pixel (row, column).
struct PixelSource {
    const std::uint8_t* origin;
    std::ptrdiff_t rowStride;
    std::uint64_t row;
    std::uint64_t column;
    bool staged;
};

struct Span {
    std::size_t begin;
    std::size_t end;
};

// Builds the tree bottom-up in one pass over the image. A region's node is built only once it
// is known to split: a region within the threshold reports its sums and energy range to its
// parent, which turns it into a constant block if the parent splits. Below the root a split
// child always makes its parent split (the parent's range contains the child's), so built
// records are thrown away only when the root itself ends up constant.
class TreeBuilder {
public:
    TreeBuilder(const ImageView& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock, float threshold,
                std::uint32_t side)
        : image_(image),
          channels_(static_cast<std::uint32_t>(image.channels)),
          pixelsPerBlock_(pixelsPerBlock),
          blocksPerBlock_(blocksPerBlock),
          childCount_(std::size_t{blocksPerBlock} * blocksPerBlock),
          threshold_(threshold),
          side_(side),
          top_((side - image.rows) / 2),
          left_((side - image.columns) / 2),
          bytes_(256),
          source_(imageSource()),
          packSquare_(squarePackerFor(pixelsPerBlock, channels_)),
          sumSquare_(squareSummerFor(pixelsPerBlock, channels_)),
          pixelBlockPixels_(std::size_t{pixelsPerBlock} * pixelsPerBlock),
          pixelBlockBytes_(pixelBlockPixels_ * channels_),
          packsSquares_(isPacked() && pixelBlockBytes_ <= kPackedBlockBytes) {
        for (std::uint32_t s = side; s > pixelsPerBlock; s /= blocksPerBlock) childSides_.push_back(s / blocksPerBlock);
        const std::size_t depth = childSides_.size();
        reports_.resize(depth + 1);
        for (std::size_t d = 0; d < depth; ++d) records_.emplace_back(std::max<std::size_t>(16, childCount_));
    }

    BlockImage build() {
        std::vector<std::uint64_t> sums(channels_);
        if (rootCannotSplit()) {
            imageSums(sums.data());
            return constantBlock(sums.data(), side_);
        }
        EnergyRange range{};
        BlockImage root;
        if (buildRegion(0, 0, side_, 0, root, sums.data(), range)) return root;
        return constantBlock(sums.data(), side_);
    }

private:
    // Returns true with the region's node in slot when the region splits; otherwise fills sums.
    // Either way range receives the region's energy range.
    bool buildRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side, std::size_t depth, BlockImage& slot,
                     std::uint64_t* sums, EnergyRange& range) {
        if (side <= pixelsPerBlock_) return buildPixelBlock(row, column, depth, slot, sums, range);
        if (!isInsideImage(row, column, side)) return buildEdgeRegion(row, column, side, depth, slot, sums, range);
        if (source_.staged || !isPacked() || std::uint64_t{side} * side * channels_ > kStagedBytes)
            return buildInsideRegion(row, column, side, depth, slot, sums, range);
        stage(row, column, side);
        const bool split = buildInsideRegion(row, column, side, depth, slot, sums, range);
        source_ = imageSource();
        return split;
    }

    // The tree visits small squares in its own order, which reads the image out of order; a
    // region small enough to stay in cache is first copied row by row.
    void stage(std::uint64_t row, std::uint64_t column, std::uint32_t side) {
        const std::size_t rowBytes = std::size_t{side} * channels_;
        staged_.resize(kStagedBytes);
        const std::uint8_t* in = pixelAt(row, column);
        std::uint8_t* out = staged_.data();
        for (std::uint32_t y = 0; y < side; ++y, in += source_.rowStride, out += rowBytes)
            std::memcpy(out, in, rowBytes);
        source_ = {staged_.data(), static_cast<std::ptrdiff_t>(rowBytes), row, column, true};
    }

    PixelSource imageSource() const { return {image_.data, image_.rowStride, top_, left_, false}; }

    // A pixel of a packed image inside the image, read from the stage when it holds it.
    const std::uint8_t* pixelAt(std::uint64_t row, std::uint64_t column) const {
        return source_.origin + static_cast<std::ptrdiff_t>(row - source_.row) * source_.rowStride +
               static_cast<std::ptrdiff_t>((column - source_.column) * channels_);
    }

    // A region wholly inside the image: its children are built straight into the array that
    // becomes theirs if the region splits.
    bool buildInsideRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side, std::size_t depth,
                           BlockImage& slot, std::uint64_t* sums, EnergyRange& range) {
        const std::uint32_t childSide = childSides_[depth];
        ChildReports& reports = reports_[depth + 1];
        reports.resize(childCount_, channels_);
        BlockImage* children = records_[depth].reserve(childCount_);
        bool anySplit = false;
        range = {kAboveAnyEnergy, 0.0f};
        for (std::size_t i = 0, index = 0; i < blocksPerBlock_; ++i) {
            for (std::size_t j = 0; j < blocksPerBlock_; ++j, ++index) {
                EnergyRange childRange;
                const std::uint64_t childRow = row + i * childSide;
                const std::uint64_t childColumn = column + j * childSide;
                std::uint64_t* childSums = &reports.sums[index * channels_];
                const bool split =
                    childSide > pixelsPerBlock_ ? buildRegion(childRow, childColumn, childSide, depth + 1,
                                                              children[index], childSums, childRange)
                    : packsSquares_
                        ? buildPackedPixelBlock(childRow, childColumn, depth + 1, children[index], childSums,
                                                childRange)
                        : buildPixelBlock(childRow, childColumn, depth + 1, children[index], childSums, childRange);
                reports.split[index] = split;
                anySplit = anySplit || split;
                range.widen(childRange);
            }
        }
        if (!splits(range, depth)) {
            if (anySplit) dropSplitChildren(children, reports.split.data(), childCount_, sums);
            else addChildSums(reports.sums.data(), childCount_, sums);
            return false;
        }
        for (std::size_t index = 0; index < childCount_; ++index)
            if (!reports.split[index]) children[index] = constantBlock(&reports.sums[index * channels_], childSide);
        slot = BlockImage::internalBlock(side, channels_, pixelsPerBlock_, blocksPerBlock_,
                                         records_[depth].commit(childCount_));
        return true;
    }

    // A region that reaches into the margin: only the children that touch the image are
    // visited, the others are all margin. Their records wait aside until the region splits,
    // so a region whose children are mostly margin costs no more than the image it holds.
    bool buildEdgeRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side, std::size_t depth,
                         BlockImage& slot, std::uint64_t* sums, EnergyRange& range) {
        const std::uint32_t childSide = childSides_[depth];
        const Span rows = touchingChildren(row, childSide, top_, image_.rows);
        const Span columns = touchingChildren(column, childSide, left_, image_.columns);
        const std::size_t visited = (rows.end - rows.begin) * (columns.end - columns.begin);
        ChildReports& reports = reports_[depth + 1];
        reports.resize(visited, channels_);
        reports.records.resize(std::max(reports.records.size(), visited));
        bool anySplit = false;
        // Margin pixels have no energy.
        range = {visited < childCount_ ? 0.0f : kAboveAnyEnergy, 0.0f};
        for (std::size_t i = rows.begin, index = 0; i < rows.end; ++i) {
            for (std::size_t j = columns.begin; j < columns.end; ++j, ++index) {
                EnergyRange childRange;
                const bool split = buildRegion(row + i * childSide, column + j * childSide, childSide, depth + 1,
                                               reports.records[index], &reports.sums[index * channels_], childRange);
                reports.split[index] = split;
                anySplit = anySplit || split;
                range.widen(childRange);
            }
        }
        if (!splits(range, depth)) {
            if (anySplit) dropSplitChildren(reports.records.data(), reports.split.data(), visited, sums);
            else addChildSums(reports.sums.data(), visited, sums);
            return false;
        }
        BlockImage* children = records_[depth].reserve(childCount_);
        for (std::size_t i = 0, index = 0; i < blocksPerBlock_; ++i) {
            for (std::size_t j = 0; j < blocksPerBlock_; ++j, ++children) {
                if (i < rows.begin || i >= rows.end || j < columns.begin || j >= columns.end) {
                    *children = marginBlock(childSide);
                } else {
                    *children = reports.split[index] ? std::move(reports.records[index])
                                                     : constantBlock(&reports.sums[index * channels_], childSide);
                    ++index;
                }
            }
        }
        slot = BlockImage::internalBlock(side, channels_, pixelsPerBlock_, blocksPerBlock_,
                                         records_[depth].commit(childCount_));
        return true;
    }

    void addChildSums(const std::uint64_t* childSums, std::size_t childCount, std::uint64_t* sums) const {
        // Channel by channel into a local: adding into sums in place would wait on each store.
        for (std::size_t k = 0; k < channels_; ++k) {
            std::uint64_t total = 0;
            for (std::size_t index = 0; index < childCount; ++index) total += childSums[index * channels_ + k];
            sums[k] = total;
        }
    }

    // Only the root gets here: its range is measured per channel, its children's not. It ends
    // up one constant block, and the children it built go.
    void dropSplitChildren(BlockImage* children, const char* split, std::size_t childCount, std::uint64_t* sums) {
        for (std::size_t index = 0; index < childCount; ++index)
            if (split[index]) children[index] = BlockImage();
        imageSums(sums);
    }

    // Small blocks are packed first: packed bytes measure fastest, and a block that splits
    // keeps them as they are. Large ones are measured row by row and copied only if they split,
    // so a block that does not split never needs its whole size in memory.
    bool buildPixelBlock(std::uint64_t row, std::uint64_t column, std::size_t depth, BlockImage& slot,
                         std::uint64_t* sums, EnergyRange& range) {
        if (packsSquares_ && isInsideImage(row, column, pixelsPerBlock_))
            return buildPackedPixelBlock(row, column, depth, slot, sums, range);
        if (pixelBlockBytes_ > kPackedBlockBytes) {
            range = measureByRows(row, column, sums);
            if (!splits(range, depth)) return false;
            copySquare(bytes_.reserve(pixelBlockBytes_), row, column);
        } else {
            std::uint8_t* bytes = bytes_.reserve(pixelBlockBytes_);
            copySquare(bytes, row, column);
            range = energyRange(bytes, pixelBlockPixels_, channels_);
            if (!splits(range, depth)) {
                channelSums(bytes, pixelBlockPixels_, channels_, sums);
                return false;
            }
        }
        slot = BlockImage::pixelBlock(channels_, pixelsPerBlock_, blocksPerBlock_, bytes_.commit(pixelBlockBytes_));
        return true;
    }

    // The common case: a small square wholly inside a packed image.
    bool buildPackedPixelBlock(std::uint64_t row, std::uint64_t column, std::size_t depth, BlockImage& slot,
                               std::uint64_t* sums, EnergyRange& range) {
        std::uint8_t* bytes = bytes_.reserve(pixelBlockBytes_);
        range = packSquare_(bytes, pixelAt(row, column), source_.rowStride, pixelsPerBlock_, channels_);
        if (!splits(range, depth)) {
            sumSquare_(bytes, pixelBlockPixels_, channels_, sums);
            return false;
        }
        slot = BlockImage::pixelBlock(channels_, pixelsPerBlock_, blocksPerBlock_, bytes_.commit(pixelBlockBytes_));
        return true;
    }

    EnergyRange measureByRows(std::uint64_t row, std::uint64_t column, std::uint64_t* sums) {
        rowBuffer_.resize(std::size_t{pixelsPerBlock_} * channels_);
        std::vector<std::uint64_t> rowSums(channels_);
        std::fill(sums, sums + channels_, 0);
        EnergyRange range{kAboveAnyEnergy, 0.0f};
        for (std::uint32_t y = 0; y < pixelsPerBlock_; ++y) {
            copySquareRow(rowBuffer_.data(), row + y, column);
            range.widen(energyRange(rowBuffer_.data(), pixelsPerBlock_, channels_));
            channelSums(rowBuffer_.data(), pixelsPerBlock_, channels_, rowSums.data());
            for (std::size_t k = 0; k < channels_; ++k) sums[k] += rowSums[k];
        }
        return range;
    }

    // No pixel has more energy than one of all 255s, channels exactly, so the root's spread is
    // at most that pixel's intensity. A threshold that high makes the root one block whatever
    // the image; its children, measured without the division by the channel count, might still
    // split, and would be built only to be thrown away.
    bool rootCannotSplit() const { return !splits({0.0f, static_cast<float>(channels_)}, 0); }

    bool splits(EnergyRange range, std::size_t depth) const {
        // A region of one energy has no spread; its square roots need not be taken.
        if (range.high == range.low) return false;
        float high = std::sqrt(range.high);
        float low = std::sqrt(range.low);
        if (depth == 0) {
            // The root measures intensity per channel.
            const float channels = static_cast<float>(channels_);
            high = high / channels;
            low = low / channels;
        }
        const float spread = high - low;
        return spread > threshold_;
    }

    BlockImage constantBlock(const std::uint64_t* sums, std::uint32_t side) {
        // The margin's pixels are black: they add nothing to the sums but count in the area.
        const std::uint64_t area = std::uint64_t{side} * side;
        std::shared_ptr<std::uint8_t[]> colour = bytes_.allocate(channels_);
        for (std::size_t k = 0; k < channels_; ++k) colour.get()[k] = static_cast<std::uint8_t>(sums[k] / area);
        return BlockImage::constantBlock(side, channels_, blocksPerBlock_, std::move(colour));
    }

    void imageSums(std::uint64_t* sums) const {
        std::fill(sums, sums + channels_, 0);
        for (std::size_t i = 0; i < image_.rows; ++i) {
            for (std::size_t j = 0; j < image_.columns; ++j) {
                const std::uint8_t* pixel = image_.pixel(i, j);
                for (std::size_t k = 0; k < channels_; ++k)
                    sums[k] += pixel[static_cast<std::ptrdiff_t>(k) * image_.channelStride];
            }
        }
    }

    // Children along one axis, from the parent's start, whose span meets [imageStart, imageStart + length).
    Span touchingChildren(std::uint64_t start, std::uint32_t childSide, std::uint64_t imageStart,
                          std::uint64_t length) const {
        const std::uint64_t first = imageStart > start ? (imageStart - start) / childSide : 0;
        const std::uint64_t end = (imageStart + length - start + childSide - 1) / childSide;
        return {static_cast<std::size_t>(first),
                static_cast<std::size_t>(std::min<std::uint64_t>(end, blocksPerBlock_))};
    }

    // All margin: black, and every such block of a tree can share one colour buffer.
    BlockImage marginBlock(std::uint32_t side) {
        if (!black_) {
            black_ = bytes_.allocate(channels_);
            std::fill(black_.get(), black_.get() + channels_, 0);
        }
        return BlockImage::constantBlock(side, channels_, blocksPerBlock_, black_);
    }

    bool isInsideImage(std::uint64_t row, std::uint64_t column, std::uint32_t side) const {
        return row >= top_ && row + side <= top_ + image_.rows && column >= left_ &&
               column + side <= left_ + image_.columns;
    }

    // Pixels follow each other in memory, channels too: rows copy as byte runs.
    bool isPacked() const {
        return image_.channelStride == 1 && image_.columnStride == static_cast<std::ptrdiff_t>(channels_);
    }

    // Packs the pixelsPerBlock square at (row, column) of the canvas, margin as zeros.
    void copySquare(std::uint8_t* out, std::uint64_t row, std::uint64_t column) const {
        const std::size_t rowBytes = std::size_t{pixelsPerBlock_} * channels_;
        for (std::uint32_t y = 0; y < pixelsPerBlock_; ++y, out += rowBytes) copySquareRow(out, row + y, column);
    }

    // One row of the pixelsPerBlock square whose top-left pixel is at column of the canvas.
    void copySquareRow(std::uint8_t* out, std::uint64_t canvasRow, std::uint64_t column) const {
        const std::size_t rowBytes = std::size_t{pixelsPerBlock_} * channels_;
        const std::uint64_t firstColumn = std::max(column, left_);
        const std::uint64_t endColumn = std::min(column + pixelsPerBlock_, left_ + image_.columns);
        if (canvasRow < top_ || canvasRow >= top_ + image_.rows || firstColumn >= endColumn) {
            std::memset(out, 0, rowBytes);
            return;
        }
        const std::size_t leading = static_cast<std::size_t>(firstColumn - column) * channels_;
        const std::size_t copied = static_cast<std::size_t>(endColumn - firstColumn) * channels_;
        if (leading != 0) std::memset(out, 0, leading);
        copyImageRun(out + leading, static_cast<std::size_t>(canvasRow - top_),
                     static_cast<std::size_t>(firstColumn - left_), copied);
        if (leading + copied != rowBytes) std::memset(out + leading + copied, 0, rowBytes - leading - copied);
    }

    void copyImageRun(std::uint8_t* out, std::size_t row, std::size_t column, std::size_t byteCount) const {
        const std::uint8_t* source = image_.pixel(row, column);
        if (isPacked()) {
            copyBytes(out, source, byteCount);
        } else if (image_.channelStride == 1) {
            for (std::uint8_t* end = out + byteCount; out != end; out += channels_, source += image_.columnStride)
                copyBytes(out, source, channels_);
        } else {
            for (std::uint8_t* end = out + byteCount; out != end; source += image_.columnStride) {
                const std::uint8_t* channel = source;
                for (std::size_t k = 0; k < channels_; ++k, channel += image_.channelStride) *out++ = *channel;
            }
        }
    }

    const ImageView& image_;
    const std::uint32_t channels_;
    const std::uint32_t pixelsPerBlock_;
    const std::uint32_t blocksPerBlock_;
    const std::size_t childCount_;
    const float threshold_;
    const std::uint32_t side_;
    const std::uint64_t top_;                     // canvas row of the image's first row
    const std::uint64_t left_;                    // canvas column of the image's first column
    std::vector<std::uint32_t> childSides_;       // indexed by the parent's depth
    std::vector<ChildReports> reports_;           // indexed by the children's depth
    std::vector<ChunkPool<BlockImage>> records_;  // records_[d] holds the children of depth-d nodes
    ChunkPool<std::uint8_t> bytes_;
    std::shared_ptr<std::uint8_t[]> black_;
    std::vector<std::uint8_t> rowBuffer_;
    PixelSource source_;
    std::vector<std::uint8_t> staged_;
    const SquarePacker packSquare_;
    const SquareSummer sumSquare_;
    const std::size_t pixelBlockPixels_;
    const std::size_t pixelBlockBytes_;
    const bool packsSquares_;  // pixel blocks inside the image are packed straight from it
};

}  // namespace

BlockImage buildFromImage(const ImageView& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                          float colorThreshold) {
    if (image.rows == 0 || image.columns == 0 || image.channels == 0) throw InvalidParameters(kNotAnImage);
    if (pixelsPerBlock == 0 || blocksPerBlock == 0)
        throw InvalidParameters("Pixels per block or blocks per block is zero");
    if (colorThreshold < 0) throw InvalidParameters("Color thershold < 0");
    if (std::isnan(colorThreshold)) throw InvalidParameters("Color threshold is NaN");
    const std::uint32_t side =
        canvasSide(std::max(image.rows, image.columns), image.channels, pixelsPerBlock, blocksPerBlock);
    return TreeBuilder(image, pixelsPerBlock, blocksPerBlock, colorThreshold, side).build();
}

}  // namespace tavok
