// The stored form of an index's levels: offsets kept narrow where they fit, ranks of internal
// blocks sampled, sums by node.
#include <algorithm>

#include "file/block_index.hpp"

namespace tavok {

namespace {

// One running count is kept for every 64 tags, so a lookup adds up at most 63 tags itself.
constexpr std::size_t kRankStep = 64;

}  // namespace

void NodeOffsets::reserve(std::size_t count) {
    if (wide_) return values_.reserve(count);
    bases_.reserve((count + kPerBase - 1) / kPerBase);
    distances_.reserve(count);
}

// The offsets are read back through operator[] while wide_ is still false and the narrow arrays
// still hold them; switching or clearing first would lose them.
void NodeOffsets::widen() {
    values_.reserve(distances_.size() + 1);
    for (std::size_t i = 0; i < distances_.size(); ++i) values_.push_back((*this)[i]);
    wide_ = true;
    bases_ = {};
    distances_ = {};
}

// Compares the offsets themselves, so a narrow and a widened list with the same offsets are equal.
bool NodeOffsets::operator==(const NodeOffsets& other) const {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i)
        if ((*this)[i] != other[i]) return false;
    return true;
}

void NodeOffsets::shrink_to_fit() {
    bases_.shrink_to_fit();
    distances_.shrink_to_fit();
    values_.shrink_to_fit();
}

bool offsetsFitNarrow(std::uint32_t side, std::uint32_t channels) noexcept {
    const std::uint64_t limit = (std::uint64_t{1} << 32) / (NodeOffsets::kPerBase - 1);
    // Testing the area first keeps the product below from wrapping in 64 bits; the max lets side 0
    // still bound the channels.
    const std::uint64_t area = std::uint64_t{side} * side;
    // channels + 2 < limit / area, without a division for every node indexed.
    return area < limit && std::max<std::uint64_t>(area, 1) * (std::uint64_t{channels} + 3) <= limit;
}

// The walk adds this per node and subtracts it times the node count when it drops a level, so it
// must depend on nothing but side and channels.
std::uint64_t indexedNodeBytes(std::uint32_t side, std::uint32_t channels) noexcept {
    // A tag, an offset, the sums and, rounded up, the shares of an offset's base and of a rank
    // sample.
    const std::uint64_t offset = offsetsFitNarrow(side, channels) ? 4 : 8;
    return 2 + offset + std::uint64_t{channels} * NodeSums::widthFor(side);
}

// Children lie in the next level in their parents' order, so a node's first child follows those of
// all internal nodes before it. For node 130 with 4 children each, sample 2 covers tags 0 to 127
// and the loop adds 128 and 129; 40 internals in all give 160. Needs countInternals to have run on
// the final tags.
std::uint64_t IndexLevel::firstChild(std::size_t node, std::uint64_t childCount) const noexcept {
    std::uint64_t internals = internalsBefore[node / kRankStep];
    for (std::size_t i = node - node % kRankStep; i < node; ++i) internals += tags[i] == kInternalTag;
    return internals * childCount;
}

void IndexLevel::countInternals() {
    internalsBefore.assign(tags.size() / kRankStep + 1, 0);
    std::uint64_t internals = 0;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // Stored before this node's own tag is counted, since a sample covers only the nodes
        // before it.
        if (i % kRankStep == 0) internalsBefore[i / kRankStep] = internals;
        internals += tags[i] == kInternalTag;
    }
}

void IndexLevel::finish() {
    tags.shrink_to_fit();
    begins.shrink_to_fit();
    sums.shrink();
    countInternals();
}

std::uint64_t IndexLevel::memoryBytes() const noexcept {
    return tags.capacity() + begins.memoryBytes() + sums.memoryBytes() + internalsBefore.capacity() * 8;
}

void BlockIndex::start(const BlockFileHeader& fileHeader, std::uint64_t size, std::uint64_t end, std::uint64_t budget) {
    header = fileHeader;
    fileSize = size;
    recordsEnd = end;
    maxIndexBytes = budget;
    statistics.resolution = header.resolution;
    statistics.channels = header.channels;
    statistics.pixelsPerBlock = header.pixelsPerBlock;
    statistics.blocksPerBlock = header.blocksPerBlock;
    // Counts up to the end of the records, so bytes after them, such as an image trailer, are left
    // out.
    statistics.fileBytes = end;
}

// Depth may be at most one past the deepest level, which holds when parents are appended before
// their children.
std::size_t BlockIndex::appendNode(std::size_t depth, std::uint32_t side, std::uint8_t tag, std::uint64_t offset,
                                   bool withSums) {
    if (depth == levels.size()) {
        levels.emplace_back();
        levels.back().side = side;
        levels.back().sums = NodeSums(side);
    }
    IndexLevel& level = levels[depth];
    level.tags.push_back(tag);
    level.begins.push_back(offset);
    if (withSums) level.sums.resize(level.sums.size() + header.channels);
    return level.size() - 1;
}

std::uint64_t BlockIndex::memoryBytes() const noexcept {
    std::uint64_t bytes = sizeof(BlockIndex);
    for (const IndexLevel& level : levels) bytes += sizeof(IndexLevel) + level.memoryBytes();
    return bytes;
}

// A constant block's slot holds its colour, not its sum: colour 10 at side 8 gives 10 * 8 * 8 =
// 640. A level without sums gives 0.
std::uint64_t BlockIndex::pixelSum(std::size_t level, std::size_t position, std::uint32_t channel) const noexcept {
    const IndexLevel& here = levels[level];
    const std::uint8_t tag = here.tags[position];
    if (tag == kEmptyTag || here.sums.size() == 0) return 0;
    const std::uint64_t value = here.sums.get(position * header.channels + channel);
    return tag == kConstantTag ? value * here.side * here.side : value;
}

}  // namespace tavok
