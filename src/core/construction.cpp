#include "construction.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "chunk_pool.hpp"
#include "errors.hpp"
#include "tree_shape.hpp"

namespace tavok {

const char* const kNotAnImage = "Not a image";

namespace {

// A pixel's energy is the single-precision sum, channel by channel, of v*v/65025. Its
// intensity is the square root (divided by the channel count at the root), and both steps are
// monotonic, so a region's intensity range follows from its lowest and highest energy.
struct SquareTable {
    float value[256];
    SquareTable() {
        for (int v = 0; v < 256; ++v) value[v] = static_cast<float>(v * v) / 65025.0f;
    }
};
const SquareTable kSquares;

struct Extremes {
    float low;
    float high;
};

// Channel sums and energy extremes of packed pixels, for a channel count fixed at compile time.
template <std::size_t C>
Extremes measurePacked(const std::uint8_t* bytes, std::size_t pixelCount, std::uint64_t* sums) {
    std::uint64_t channelSums[C] = {};
    float low = 3.4e38f;
    float high = 0.0f;
    for (std::size_t p = 0; p < pixelCount; ++p, bytes += C) {
        float energy = 0.0f;
        for (std::size_t k = 0; k < C; ++k) {
            energy = energy + kSquares.value[bytes[k]];
            channelSums[k] += bytes[k];
        }
        low = energy < low ? energy : low;
        high = energy > high ? energy : high;
    }
    for (std::size_t k = 0; k < C; ++k) sums[k] = channelSums[k];
    return {low, high};
}

// One channel: the energy grows with the byte, so the extreme bytes give the extremes.
template <>
Extremes measurePacked<1>(const std::uint8_t* bytes, std::size_t pixelCount, std::uint64_t* sums) {
    std::uint8_t low = 255;
    std::uint8_t high = 0;
    std::uint64_t sum = 0;
    for (std::size_t p = 0; p < pixelCount; ++p) {
        low = std::min(low, bytes[p]);
        high = std::max(high, bytes[p]);
        sum += bytes[p];
    }
    sums[0] = sum;
    return {kSquares.value[low], kSquares.value[high]};
}

Extremes measureAnyChannels(const std::uint8_t* bytes, std::size_t pixelCount, std::size_t channels,
                            std::uint64_t* sums) {
    std::fill(sums, sums + channels, 0);
    float low = 3.4e38f;
    float high = 0.0f;
    for (std::size_t p = 0; p < pixelCount; ++p, bytes += channels) {
        float energy = 0.0f;
        for (std::size_t k = 0; k < channels; ++k) {
            energy = energy + kSquares.value[bytes[k]];
            sums[k] += bytes[k];
        }
        low = energy < low ? energy : low;
        high = energy > high ? energy : high;
    }
    return {low, high};
}

Extremes measure(const std::uint8_t* bytes, std::size_t pixelCount, std::size_t channels,
                 std::uint64_t* sums) {
    switch (channels) {
        case 1: return measurePacked<1>(bytes, pixelCount, sums);
        case 2: return measurePacked<2>(bytes, pixelCount, sums);
        case 3: return measurePacked<3>(bytes, pixelCount, sums);
        case 4: return measurePacked<4>(bytes, pixelCount, sums);
        default: return measureAnyChannels(bytes, pixelCount, channels, sums);
    }
}

// What a node's children reported, kept per depth: only one node per depth is open at a time.
struct ChildResults {
    std::vector<std::uint64_t> sums;  // channels per child
    std::vector<Extremes> extremes;
    std::vector<char> split;
    std::vector<BlockImage> records;  // filled for split children only
};

class TreeBuilder {
public:
    TreeBuilder(const ImageView& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                float threshold, std::uint32_t side)
        : image_(image),
          channels_(static_cast<std::uint32_t>(image.channels)),
          pixelsPerBlock_(pixelsPerBlock),
          blocksPerBlock_(blocksPerBlock),
          threshold_(threshold),
          side_(side),
          top_((side - image.rows) / 2),
          left_((side - image.columns) / 2),
          bytes_(256, std::size_t{1} << 20) {
        std::size_t depth = 0;
        for (std::uint32_t s = side; s > pixelsPerBlock; s /= blocksPerBlock) ++depth;
        const std::size_t childCount = std::size_t{blocksPerBlock} * blocksPerBlock;
        children_.resize(depth + 1);
        for (std::size_t d = 1; d <= depth; ++d) {
            children_[d].sums.resize(childCount * channels_);
            children_[d].extremes.resize(childCount);
            children_[d].split.resize(childCount);
            children_[d].records.resize(childCount);
            records_.emplace_back(std::max<std::size_t>(16, childCount),
                                  std::max<std::size_t>(8192, childCount));
        }
    }

    BlockImage build() {
        std::vector<std::uint64_t> sums(channels_);
        Extremes extremes{};
        BlockImage root;
        if (buildRegion(0, 0, side_, 0, sums.data(), extremes, root)) return root;
        return constantBlock(sums.data(), side_);
    }

private:
    // Builds the node of one square region when it splits (and returns true); otherwise only
    // reports its sums and extremes, and its parent decides what becomes of it.
    bool buildRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side, std::size_t depth,
                     std::uint64_t* sums, Extremes& extremes, BlockImage& record) {
        if (isMarginOnly(row, column, side)) {
            std::fill(sums, sums + channels_, 0);
            extremes = {0.0f, 0.0f};
            return false;
        }
        if (side <= pixelsPerBlock_) return buildPixelBlock(row, column, depth, sums, extremes, record);

        const std::uint32_t childSide = side / blocksPerBlock_;
        const std::size_t childCount = std::size_t{blocksPerBlock_} * blocksPerBlock_;
        ChildResults& results = children_[depth + 1];
        std::fill(sums, sums + channels_, 0);
        extremes = {3.4e38f, 0.0f};
        for (std::size_t i = 0, index = 0; i < blocksPerBlock_; ++i) {
            for (std::size_t j = 0; j < blocksPerBlock_; ++j, ++index) {
                std::uint64_t* childSums = &results.sums[index * channels_];
                Extremes& childExtremes = results.extremes[index];
                results.split[index] = buildRegion(row + i * childSide, column + j * childSide, childSide,
                                                   depth + 1, childSums, childExtremes,
                                                   results.records[index]);
                for (std::size_t k = 0; k < channels_; ++k) sums[k] += childSums[k];
                extremes.low = std::min(extremes.low, childExtremes.low);
                extremes.high = std::max(extremes.high, childExtremes.high);
            }
        }
        if (!splits(extremes, depth)) {
            // Only the root can get here with split children: its range is divided by the
            // channel count, theirs is not.
            for (std::size_t index = 0; index < childCount; ++index) results.records[index] = BlockImage();
            return false;
        }
        std::shared_ptr<BlockImage[]> childArray = records_[depth].allocate(childCount);
        for (std::size_t index = 0; index < childCount; ++index) {
            childArray[index] = results.split[index]
                                    ? std::move(results.records[index])
                                    : constantBlock(&results.sums[index * channels_], childSide);
        }
        record = BlockImage::internalBlock(side, channels_, pixelsPerBlock_, blocksPerBlock_,
                                           std::move(childArray));
        return true;
    }

    // The pixels are copied before they are measured: packed bytes measure fastest, and a
    // region that does not split hands its bytes straight back.
    bool buildPixelBlock(std::uint64_t row, std::uint64_t column, std::size_t depth, std::uint64_t* sums,
                         Extremes& extremes, BlockImage& record) {
        const std::size_t pixelCount = std::size_t{pixelsPerBlock_} * pixelsPerBlock_;
        const std::size_t byteCount = pixelCount * channels_;
        std::shared_ptr<std::uint8_t[]> bytes = bytes_.allocate(byteCount);
        copySquare(bytes.get(), row, column);
        extremes = measure(bytes.get(), pixelCount, channels_, sums);
        if (splits(extremes, depth)) {
            record = BlockImage::pixelBlock(channels_, pixelsPerBlock_, blocksPerBlock_, std::move(bytes));
            return true;
        }
        bytes.reset();
        bytes_.giveBack(byteCount);
        return false;
    }

    bool splits(Extremes extremes, std::size_t depth) const {
        float high = std::sqrt(extremes.high);
        float low = std::sqrt(extremes.low);
        if (depth == 0) {
            // The root measures intensity per channel.
            const float channels = static_cast<float>(channels_);
            high = high / channels;
            low = low / channels;
        }
        const float range = high - low;
        return range > threshold_;
    }

    BlockImage constantBlock(const std::uint64_t* sums, std::uint32_t side) {
        // The margin's pixels are black: they add nothing to the sums but count in the area.
        const std::uint64_t area = std::uint64_t{side} * side;
        std::shared_ptr<std::uint8_t[]> colour = bytes_.allocate(channels_);
        for (std::size_t k = 0; k < channels_; ++k) colour[k] = static_cast<std::uint8_t>(sums[k] / area);
        return BlockImage::constantBlock(side, channels_, blocksPerBlock_, std::move(colour));
    }

    bool isMarginOnly(std::uint64_t row, std::uint64_t column, std::uint32_t side) const {
        return row >= top_ + image_.rows || row + side <= top_ || column >= left_ + image_.columns ||
               column + side <= left_;
    }

    // Packs the pixelsPerBlock square at (row, column) of the canvas, margin as zeros.
    void copySquare(std::uint8_t* out, std::uint64_t row, std::uint64_t column) const {
        const std::size_t pixelBytes = channels_;
        const std::size_t rowBytes = std::size_t{pixelsPerBlock_} * pixelBytes;
        const std::uint64_t firstColumn = std::max(column, left_);
        const std::uint64_t endColumn = std::min(column + pixelsPerBlock_, left_ + image_.columns);
        for (std::uint32_t y = 0; y < pixelsPerBlock_; ++y, out += rowBytes) {
            const std::uint64_t canvasRow = row + y;
            if (canvasRow < top_ || canvasRow >= top_ + image_.rows || firstColumn >= endColumn) {
                std::memset(out, 0, rowBytes);
                continue;
            }
            const std::size_t leading = static_cast<std::size_t>(firstColumn - column) * pixelBytes;
            const std::size_t copied = static_cast<std::size_t>(endColumn - firstColumn) * pixelBytes;
            if (leading != 0) std::memset(out, 0, leading);
            copyImageRun(out + leading, static_cast<std::size_t>(canvasRow - top_),
                         static_cast<std::size_t>(firstColumn - left_),
                         static_cast<std::size_t>(endColumn - firstColumn));
            if (leading + copied != rowBytes) std::memset(out + leading + copied, 0, rowBytes - leading - copied);
        }
    }

    void copyImageRun(std::uint8_t* out, std::size_t row, std::size_t column, std::size_t count) const {
        const std::ptrdiff_t pixelBytes = static_cast<std::ptrdiff_t>(channels_);
        const std::uint8_t* source = image_.pixel(row, column);
        if (image_.channelStride == 1 && image_.columnStride == pixelBytes) {
            std::memcpy(out, source, count * channels_);
        } else if (image_.channelStride == 1) {
            for (std::size_t j = 0; j < count; ++j, out += channels_, source += image_.columnStride)
                std::memcpy(out, source, channels_);
        } else {
            for (std::size_t j = 0; j < count; ++j, source += image_.columnStride) {
                const std::uint8_t* channel = source;
                for (std::size_t k = 0; k < channels_; ++k, channel += image_.channelStride) *out++ = *channel;
            }
        }
    }

    const ImageView& image_;
    const std::uint32_t channels_;
    const std::uint32_t pixelsPerBlock_;
    const std::uint32_t blocksPerBlock_;
    const float threshold_;
    const std::uint32_t side_;
    const std::uint64_t top_;   // canvas row of the image's first row
    const std::uint64_t left_;  // canvas column of the image's first column
    std::vector<ChildResults> children_;            // indexed by the children's depth
    std::vector<ChunkPool<BlockImage>> records_;    // records_[d] holds children of depth-d nodes
    ChunkPool<std::uint8_t> bytes_;
};

}  // namespace

BlockImage buildFromImage(const ImageView& image, std::uint32_t pixelsPerBlock,
                          std::uint32_t blocksPerBlock, float colorThreshold) {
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
