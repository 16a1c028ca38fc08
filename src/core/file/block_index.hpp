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

// One count per node and channel, each in as few bytes as any count of its level may need: a
// level's sums are at most 255 x side^2.
class NodeSums {
public:
    explicit NodeSums(std::uint32_t side = ~std::uint32_t{0}) noexcept : width_(widthFor(side)) {}

    // The bytes of a count in a level of this side: 3 up to side 256, 4 up to 4096, else 8.
    static unsigned widthFor(std::uint32_t side) noexcept { return side <= 256 ? 3 : side <= 4096 ? 4 : 8; }

    std::size_t size() const noexcept { return bytes_.size() / width_; }
    // New values are 0.
    void resize(std::size_t count) { bytes_.resize(count * width_, 0); }
    void shrink() { bytes_.shrink_to_fit(); }
    std::uint64_t get(std::size_t i) const noexcept {
        const std::uint8_t* at = bytes_.data() + i * width_;
        std::uint64_t value = std::uint64_t{at[0]} | std::uint64_t{at[1]} << 8 | std::uint64_t{at[2]} << 16;
        if (width_ == 3) return value;
        value |= std::uint64_t{at[3]} << 24;
        for (unsigned b = 4; b < width_; ++b) value |= std::uint64_t{at[b]} << (8 * b);
        return value;
    }
    void set(std::size_t i, std::uint64_t value) noexcept {
        std::uint8_t* at = bytes_.data() + i * width_;
        // Each width by itself, so that the stores of a sum come unrolled.
        switch (width_) {
            case 3: return setBytes<3>(at, value);
            case 4: return setBytes<4>(at, value);
            default: return setBytes<8>(at, value);
        }
    }
    std::uint64_t memoryBytes() const noexcept { return bytes_.capacity(); }

private:
    template <unsigned Width>
    static void setBytes(std::uint8_t* at, std::uint64_t value) noexcept {
        for (unsigned b = 0; b < Width; ++b) at[b] = static_cast<std::uint8_t>(value >> (8 * b));
    }

    unsigned width_;
    std::vector<std::uint8_t> bytes_;
};

// The offsets of a level's nodes, rising in the file's order: a 64-bit base for every 64 nodes
// and each node's distance from its base in 32 bits, while the distances fit; 64 bits each
// from the first that does not.
class NodeOffsets {
public:
    static constexpr std::size_t kPerBase = 64;

    void reserve(std::size_t count);
    void push_back(std::uint64_t offset) {
        if (!wide_) {
            if (distances_.size() % kPerBase == 0) bases_.push_back(offset);
            const std::uint64_t distance = offset - bases_.back();
            if (offset >= bases_.back() && distance <= 0xFFFFFFFFu) {
                distances_.push_back(static_cast<std::uint32_t>(distance));
                return;
            }
            widen();
        }
        values_.push_back(offset);
    }
    std::uint64_t operator[](std::size_t i) const noexcept {
        return wide_ ? values_[i] : bases_[i / kPerBase] + distances_[i];
    }
    std::size_t size() const noexcept { return wide_ ? values_.size() : distances_.size(); }
    bool operator==(const NodeOffsets& other) const;
    bool operator!=(const NodeOffsets& other) const { return !(*this == other); }
    void shrink_to_fit();
    std::uint64_t memoryBytes() const noexcept {
        return bases_.capacity() * 8 + distances_.capacity() * 4 + values_.capacity() * 8;
    }

private:
    void widen();

    bool wide_ = false;
    std::vector<std::uint64_t> bases_;
    std::vector<std::uint32_t> distances_;
    std::vector<std::uint64_t> values_;
};

// Whether the offsets of the nodes of a level of this side always fit 32 bits from their base:
// 63 subtrees of the side span less than 2^32 bytes. A subtree of side s holds at most s^2
// leaves and fewer internal blocks, each a tag, and its leaves at most s^2 x channels bytes
// of colour.
bool offsetsFitNarrow(std::uint32_t side, std::uint32_t channels) noexcept;

// The bytes that a node of a level of this side counts against the index's budget.
std::uint64_t indexedNodeBytes(std::uint32_t side, std::uint32_t channels) noexcept;

// The nodes of one depth of the tree, in the file's order.
struct IndexLevel {
    std::uint32_t side = 0;
    std::vector<std::uint8_t> tags;
    NodeOffsets begins;  // the offset of each node's tag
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
    // Once every node is in: gives back the room the level grew beyond them, and counts its
    // internal nodes.
    void finish();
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

    // Starts the index of a file of this header and size, whose records end at end, under a
    // budget of index bytes: the figures of its statistics that the header and the records give.
    void start(const BlockFileHeader& fileHeader, std::uint64_t size, std::uint64_t end, std::uint64_t budget);

    // Appends a node of this side to the level at depth, a new one when depth is the next, with
    // room for its sums when withSums; returns its position on its level.
    std::size_t appendNode(std::size_t depth, std::uint32_t side, std::uint8_t tag, std::uint64_t offset,
                           bool withSums);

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

// Reads source's records in order and indexes as many of the upper levels as fit in
// maxIndexBytes (the root at least), with the file's statistics and image trailer: in one
// pass, or two for a file whose early records misjudge how many levels fit. Accepts and
// refuses exactly the files load does, with load's messages (name standing for the file name),
// holding no more than the index and two read buffers of readBufferBytes.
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
