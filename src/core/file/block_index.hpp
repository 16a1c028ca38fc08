// The upper levels of a block file's tree, found by one pass over its records without keeping
// them: where each node's records lie, its kind, and the sums of its pixels per channel. A
// window then reads only the subtrees it overlaps, and a zoomed-out view of whole nodes comes
// from their sums without reading them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/block_format.hpp"
#include "file/byte_source.hpp"
#include "tree/canvas_window.hpp"
#include "tree/source_image.hpp"
#include "tree/tree_counts.hpp"

namespace tavok {

// A level's sums fit 32 bits up to this side: 255 x 4096^2 < 2^32.
constexpr std::uint32_t kNarrowSumSide = 4096;

// One count per node and channel, in 32 bits where no count of the level can pass them.
class NodeSums {
public:
    explicit NodeSums(bool narrow = false) noexcept : narrow_(narrow) {}

    bool narrow() const noexcept { return narrow_; }
    std::size_t size() const noexcept { return narrow_ ? narrowValues_.size() : wideValues_.size(); }
    // New values are 0.
    void resize(std::size_t count);
    void shrink();
    std::uint64_t get(std::size_t i) const noexcept { return narrow_ ? narrowValues_[i] : wideValues_[i]; }
    void set(std::size_t i, std::uint64_t value) noexcept {
        if (narrow_) narrowValues_[i] = static_cast<std::uint32_t>(value);
        else wideValues_[i] = value;
    }
    std::uint64_t memoryBytes() const noexcept {
        return narrow_ ? narrowValues_.capacity() * 4 : wideValues_.capacity() * 8;
    }

private:
    bool narrow_;
    std::vector<std::uint32_t> narrowValues_;
    std::vector<std::uint64_t> wideValues_;
};

// The nodes of one depth of the tree, in the file's order.
struct IndexLevel {
    std::uint32_t side = 0;
    std::vector<std::uint8_t> tags;
    std::vector<std::uint64_t> begins;  // the offset of each node's tag
    // Per node and channel: a constant block's colour, any other node's sum of pixel values.
    // Left empty while the file has shown no colour, when every sum is 0.
    NodeSums sums;
    // internalsBefore[k]: the internal nodes among the first 64 k, so that an internal node
    // finds its children on the next level without a pointer of its own.
    std::vector<std::uint64_t> internalsBefore;

    std::size_t size() const noexcept { return tags.size(); }
    // Where the first child of the internal node at `node` lies on the next level.
    std::uint64_t firstChild(std::size_t node, std::uint64_t childCount) const noexcept;
    // Fills internalsBefore from the tags.
    void countInternals();
    std::uint64_t memoryBytes() const noexcept;
};

// A node of the index: where it lies on the canvas and in the file.
struct IndexedNode {
    std::size_t level;
    std::size_t position;  // within its level
    std::uint8_t tag;
    std::uint32_t side;
    std::uint64_t row;
    std::uint64_t column;
    ByteRange records;     // the node's record and those of its whole subtree
    bool childrenIndexed;  // an internal node whose children are on the next level
};

class BlockIndex {
public:
    BlockFileHeader header{};
    std::uint64_t fileSize = 0;
    // Where the records end: the file's size, or the start of its image trailer.
    std::uint64_t recordsEnd = 0;
    std::optional<SourceImage> image;
    TreeStatistics statistics;
    std::vector<IndexLevel> levels;
    // The most bytes it was allowed: an index saved under another budget is built again.
    std::uint64_t maxIndexBytes = 0;

    std::uint64_t memoryBytes() const noexcept;

    // The sum of the channel's values over the node's square. Exact for squares of up to 2^28
    // pixels on a side; larger ones could pass 64 bits.
    std::uint64_t pixelSum(std::size_t level, std::size_t position, std::uint32_t channel) const noexcept;
    // A constant block's colour in the channel.
    std::uint8_t colour(std::size_t level, std::size_t position, std::uint32_t channel) const noexcept {
        const NodeSums& sums = levels[level].sums;
        return sums.size() == 0 ? 0 : static_cast<std::uint8_t>(sums.get(position * header.channels + channel));
    }

    // Calls visit(node) for each indexed node whose square meets the window, parents before
    // their children and children in the file's order; visit returns whether to go on into the
    // node's indexed children.
    template <class Visit>
    void forEachNodeIn(const CanvasWindow& window, Visit&& visit) const {
        if (window.rows == 0 || window.columns == 0 || levels.empty()) return;
        visitNode(0, 0, 0, 0, ByteRange{levels[0].begins[0], recordsEnd}, window, visit);
    }

private:
    template <class Visit>
    void visitNode(std::size_t level, std::size_t position, std::uint64_t row, std::uint64_t column,
                   const ByteRange& records, const CanvasWindow& window, Visit& visit) const;
};

// The pass over a file reads it this many bytes at a time.
constexpr std::size_t kIndexReadBufferBytes = std::size_t{4} << 20;

// The most bytes an index may take for a file of fileBytes: 1 % of it, and 64 KiB more so
// that a small file is indexed down to its leaves.
std::uint64_t defaultIndexBytes(std::uint64_t fileBytes) noexcept;

// Reads source's records once, in order, and indexes as many of the upper levels as fit in
// maxIndexBytes (the root at least), with the file's statistics and image trailer. Accepts
// and refuses exactly the files load does, with load's messages (name standing for the file
// name), holding no more than the index and two read buffers of readBufferBytes.
BlockIndex indexBlockFile(const ByteSource& source, const std::string& name, std::uint64_t maxIndexBytes,
                          std::size_t readBufferBytes = kIndexReadBufferBytes);

template <class Visit>
void BlockIndex::visitNode(std::size_t level, std::size_t position, std::uint64_t row, std::uint64_t column,
                           const ByteRange& records, const CanvasWindow& window, Visit& visit) const {
    const IndexLevel& here = levels[level];
    const std::uint8_t tag = here.tags[position];
    const bool childrenIndexed = tag == kInternalTag && level + 1 < levels.size();
    if (!visit(IndexedNode{level, position, tag, here.side, row, column, records, childrenIndexed}) || !childrenIndexed)
        return;
    const IndexLevel& below = levels[level + 1];
    const std::uint64_t perSide = header.blocksPerBlock;
    const std::uint64_t childCount = perSide * perSide;
    const std::uint64_t childSide = below.side;
    const std::uint64_t first = here.firstChild(position, childCount);
    // Only the children whose squares meet the window.
    const auto from = [&](std::uint64_t start, std::uint64_t edge) {
        return edge > start ? (edge - start) / childSide : 0;
    };
    const auto to = [&](std::uint64_t start, std::uint64_t edge) {
        return std::min(perSide, (edge - start + childSide - 1) / childSide);
    };
    const std::uint64_t iEnd = to(row, window.bottom());
    const std::uint64_t jFirst = from(column, window.left);
    const std::uint64_t jEnd = to(column, window.right());
    for (std::uint64_t i = from(row, window.top); i < iEnd; ++i)
        for (std::uint64_t j = jFirst; j < jEnd; ++j) {
            const std::uint64_t child = i * perSide + j;
            const std::uint64_t end = child + 1 < childCount ? below.begins[first + child + 1] : records.end;
            visitNode(level + 1, static_cast<std::size_t>(first + child), row + i * childSide, column + j * childSide,
                      ByteRange{below.begins[first + child], end}, window, visit);
        }
}

}  // namespace tavok
