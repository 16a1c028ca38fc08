#include "compressed/compressed_index.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "file/image_trailer.hpp"

namespace tavok {

namespace {

// Records lie at most 32 deep, and a frame root's children one deeper.
constexpr std::size_t kDepths = 34;

class SummaryIndexer {
public:
    SummaryIndexer(const CompressedLayout& layout, std::uint64_t maxIndexBytes)
        : layout_(layout), header_(layout.header), frameDepth_(frameDepthOf(layout.header)) {
        sides_[0] = header_.resolution;
        for (std::size_t depth = 1; depth < kDepths; ++depth)
            sides_[depth] = header_.blocksPerBlock >= 2 ? sides_[depth - 1] / header_.blocksPerBlock : 0;
        index_.start(header_, layout.plainSize, layout.plainSize - layout.trailerBytes, maxIndexBytes);
    }

    std::optional<BlockIndex> run() && {
        countLevels();
        if (!keepLevels()) return std::nullopt;
        if (sumsKept_) accumulators_.resize(frameDepth_.depth + 1);
        walk(0);
        for (IndexLevel& level : index_.levels) level.finish();
        return std::move(index_);
    }

private:
    bool isFrameRoot(std::uint8_t tag, std::size_t depth) const noexcept {
        return tavok::isFrameRoot(tag, depth, frameDepth_, header_);
    }

    std::size_t recordBytes(std::uint8_t tag) const noexcept {
        return 1 + (tag == kConstantTag ? std::size_t{header_.channels} : 0);
    }

    // The nodes of each depth down to the frame depth, and those one below it (the children of
    // the frame roots there); and whether the file has a colour anywhere, from which on the
    // pass over its records keeps sums.
    void countLevels() {
        const std::vector<std::uint8_t>& upper = layout_.upper;
        const std::uint64_t children = std::uint64_t{header_.blocksPerBlock} * header_.blocksPerBlock;
        std::vector<std::uint64_t> open;
        bool colour = false;
        for (std::size_t at = 0, frame = 0;;) {
            const std::uint8_t tag = upper[at];
            const std::size_t depth = open.size();
            ++counts_[depth];
            at += recordBytes(tag);
            colour = colour || tag == kConstantTag;
            if (isFrameRoot(tag, depth)) {
                if (tag == kInternalTag) counts_[depth + 1] += children;
                colour = colour || !layout_.frames[frame++].summary.sums.empty();
            } else if (tag == kInternalTag) {
                open.push_back(children);
                continue;
            }
            while (!open.empty() && --open.back() == 0) open.pop_back();
            if (open.empty()) break;
        }
        sumsKept_ = colour && header_.channels != 0;
    }

    // Chooses the levels as the pass over the records does: the deepest whose nodes, with
    // those of every level above, fit the index's bytes, the root always. False when that
    // reaches below the frame depth.
    bool keepLevels() {
        std::uint64_t total = 0;
        keptDepth_ = 0;
        for (std::size_t depth = 0; depth < kDepths && counts_[depth] != 0; ++depth) {
            total = saturatingAdd(
                total, saturatingMultiply(counts_[depth], indexedNodeBytes(sides_[depth], header_.channels)));
            if (depth != 0 && total > index_.maxIndexBytes) break;
            keptDepth_ = depth;
        }
        return keptDepth_ <= frameDepth_.depth;
    }

    // The record at the upper stream's cursor at depth and its subtree; their sums go to
    // accumulators_[depth].
    void walk(std::size_t depth) {
        const std::uint8_t tag = layout_.upper[at_];
        const std::uint32_t side = sides_[depth];
        const std::uint64_t offset = plain_;
        const std::uint8_t* colour = layout_.upper.data() + at_ + 1;
        at_ += recordBytes(tag);
        plain_ += recordBytes(tag);
        const std::size_t position = depth <= keptDepth_ ? addNode(depth, side, tag, offset) : kNotIndexed;
        std::uint64_t* sums = nullptr;
        if (sumsKept_) {
            accumulators_[depth].assign(header_.channels, 0);
            sums = accumulators_[depth].data();
        }
        TreeStatistics& statistics = index_.statistics;
        if (isFrameRoot(tag, depth)) {
            const CompressedFrame& frame = layout_.frames[frame_++];
            plain_ += frame.entry.plainLength;
            count(tag, depth + frame.summary.levels);
            addSummary(frame.summary);
            if (sums && !frame.summary.sums.empty())
                std::copy(frame.summary.sums.begin(), frame.summary.sums.end(), sums);
        } else if (tag == kInternalTag) {
            ++statistics.internalNodes;
            const std::uint64_t children = std::uint64_t{header_.blocksPerBlock} * header_.blocksPerBlock;
            for (std::uint64_t child = 0; child < children; ++child) walk(depth + 1);
        } else {
            count(tag, depth);
            if (tag == kConstantTag && sums) {
                const std::uint64_t area = std::uint64_t{side} * side;
                for (std::uint32_t k = 0; k < header_.channels; ++k) sums[k] = colour[k] * area;
            }
        }
        if (!sums) return;
        if (position != kNotIndexed) {
            NodeSums& kept = index_.levels[depth].sums;
            for (std::uint32_t k = 0; k < header_.channels; ++k)
                kept.set(position * header_.channels + k, tag == kConstantTag ? colour[k] : sums[k]);
        }
        if (depth != 0)
            for (std::uint32_t k = 0; k < header_.channels; ++k) accumulators_[depth - 1][k] += sums[k];
    }

    // A node whose record lies in the upper stream, or a frame root, whose deepest record lies
    // `deepest` down.
    void count(std::uint8_t tag, std::size_t deepest) noexcept {
        TreeStatistics& statistics = index_.statistics;
        switch (tag) {
            case kInternalTag: ++statistics.internalNodes; break;
            case kPixelTag:
                ++statistics.pixelNodes;
                statistics.pixelBytes += header_.pixelBlockBytes;
                break;
            case kConstantTag:
                ++statistics.constantNodes;
                statistics.constantBytes += header_.channels;
                break;
            default: ++statistics.emptyNodes; break;
        }
        statistics.depth = std::max(statistics.depth, static_cast<std::uint32_t>(deepest));
    }

    void addSummary(const FrameSummary& summary) noexcept {
        TreeStatistics& statistics = index_.statistics;
        statistics.internalNodes += summary.internalBlocks;
        statistics.pixelNodes += summary.pixelBlocks;
        statistics.pixelBytes += summary.pixelBlocks * header_.pixelBlockBytes;
        statistics.constantNodes += summary.constantBlocks;
        statistics.constantBytes += summary.constantBlocks * header_.channels;
        statistics.emptyNodes += summary.emptyBlocks;
    }

    static constexpr std::size_t kNotIndexed = std::numeric_limits<std::size_t>::max();

    std::size_t addNode(std::size_t depth, std::uint32_t side, std::uint8_t tag, std::uint64_t offset) {
        return index_.appendNode(depth, side, tag, offset, sumsKept_);
    }

    const CompressedLayout& layout_;
    const BlockFileHeader& header_;
    FrameDepth frameDepth_;
    std::array<std::uint32_t, kDepths> sides_{};
    std::array<std::uint64_t, kDepths> counts_{};
    std::size_t keptDepth_ = 0;
    bool sumsKept_ = false;
    // The cursors: in the upper stream, in the plain file, among the frames.
    std::size_t at_ = 0;
    std::uint64_t plain_ = kHeaderBytes;
    std::size_t frame_ = 0;
    // accumulators_[d]: the sums of the node open at depth d, per channel.
    std::vector<std::vector<std::uint64_t>> accumulators_;
    BlockIndex index_;
};

}  // namespace

std::optional<BlockIndex> indexFromFrameSummaries(const CompressedLayout& layout, const std::string& name,
                                                  std::uint64_t maxIndexBytes) {
    std::optional<BlockIndex> index = SummaryIndexer(layout, maxIndexBytes).run();
    if (index && layout.trailerBytes != 0) index->image = readImageTrailer(layout.trailer, layout.header, name);
    return index;
}

}  // namespace tavok
