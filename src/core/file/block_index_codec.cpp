/*
 * Turns a BlockIndex into one flat run of bytes and back, and computes a checksum over pieces of
 * the block file that ties the saved index to it. Encoding goes through Writer and decoding
 * through Reader in the same field order, so a change to one needs the same change in the other
 * and a new kVersion. Decoding checks the bytes' own checksum, then the stamp, the file's size and
 * header, the levels as a tree, and finally the sampled content and the trailer. A mismatch found
 * by these checks gives nullopt.
 */
#include "file/block_index_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "file/checksum.hpp"
#include "file/image_trailer.hpp"
#include "file/record_checks.hpp"
#include "platform/errors.hpp"

namespace tavok {

namespace {

constexpr char kMagic[] = "TAVOKIDX";
// Leaves out the literal's closing zero, so 8 bytes are written and compared.
constexpr std::size_t kMagicBytes = sizeof kMagic - 1;
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kEdgeSample = std::uint64_t{64} << 10;
constexpr std::uint64_t kInnerSample = std::uint64_t{4} << 10;
constexpr std::uint64_t kInnerSamples = 64;

class Writer {
public:
    void bytes(const void* data, std::size_t count) {
        const auto* from = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), from, from + count);
    }
    // Lowest byte first: number(0x1234, 4) appends 34 12 00 00. Bits above the width are dropped
    // without a sign, so the caller picks a width that holds the value.
    void number(std::uint64_t value, unsigned width) {
        for (unsigned i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    std::vector<std::uint8_t>& out() noexcept { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

// Reads what Writer wrote; every read fails softly once the bytes run out.
class Reader {
public:
    Reader(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    // position_ never passes size_, so the subtraction cannot wrap. Adding count to position_
    // instead could overflow for a huge count read from the bytes.
    bool has(std::uint64_t count) const noexcept { return count <= size_ - position_; }
    // On failure neither value nor the position changes.
    bool number(std::uint64_t& value, unsigned width) {
        if (!has(width)) return false;
        value = 0;
        for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{bytes_[position_ + i]} << (8 * i);
        position_ += width;
        return true;
    }
    // number(value, Width) for a width known when compiling: one load where the machine is
    // little-endian, as the saved numbers are.
    template <unsigned Width>
    bool number(std::uint64_t& value) {
        if (!has(Width)) return false;
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            // The copy fills only the low Width bytes, so the rest must be zero beforehand.
            value = 0;
            std::memcpy(&value, bytes_ + position_, Width);
            position_ += Width;
            return true;
        }
        return number(value, Width);
    }
    // The pointer returned leads into the caller's buffer and lasts no longer than that does.
    const std::uint8_t* take(std::uint64_t count) {
        if (!has(count)) return nullptr;
        const std::uint8_t* at = bytes_ + position_;
        position_ += static_cast<std::size_t>(count);
        return at;
    }
    std::size_t position() const noexcept { return position_; }

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// The order here is the one readStatistics expects. The fields that repeat the header are not
// written; decodeBlockIndex fills them in from the file.
void writeStatistics(Writer& out, const TreeStatistics& statistics) {
    out.number(statistics.depth, 4);
    for (const std::uint64_t count : {statistics.internalNodes, statistics.constantNodes, statistics.pixelNodes,
                                      statistics.emptyNodes, statistics.constantBytes, statistics.pixelBytes})
        out.number(count, 8);
}

bool readStatistics(Reader& in, TreeStatistics& statistics) {
    std::uint64_t depth = 0;
    if (!in.number(depth, 4)) return false;
    statistics.depth = static_cast<std::uint32_t>(depth);
    for (std::uint64_t* count : {&statistics.internalNodes, &statistics.constantNodes, &statistics.pixelNodes,
                                 &statistics.emptyNodes, &statistics.constantBytes, &statistics.pixelBytes})
        if (!in.number(*count, 8)) return false;
    return true;
}

// A sum's bytes in a saved index: those it takes in memory, and never fewer than 4.
unsigned savedSumWidth(std::uint32_t side) noexcept { return std::max(NodeSums::widthFor(side), 4u); }

// Fills a level whose side the caller has already set, since the side decides how wide the saved
// sums are. On false the level may be half filled and has to be thrown away.
bool readLevel(Reader& in, IndexLevel& level, std::uint32_t channels) {
    std::uint64_t count = 0;
    std::uint64_t hasSums = 0;
    // Every node takes at least 9 bytes: its tag and its offset.
    if (!in.number(count, 8) || !in.number(hasSums, 1) || !in.has(count) || !in.has(count * 9)) return false;
    // The count was held against the bytes left before it was multiplied by 9, so a huge count
    // fails there instead of wrapping to a small product.
    const std::uint8_t* tags = in.take(count);
    level.tags.assign(tags, tags + count);
    level.begins = NodeOffsets();
    level.begins.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t begin = 0;
        // The result needs no check: the 9 bytes per node tested above cover each tag and each
        // 8-byte offset.
        in.number<8>(begin);
        level.begins.push_back(begin);
    }
    level.sums = NodeSums(level.side);
    if (hasSums != 0) {
        if (channels != 0 && count > std::numeric_limits<std::uint64_t>::max() / channels) return false;
        // One value per channel of each node, node after node: node i's channel k is at i *
        // channels + k, as levelsFit reads it.
        const std::uint64_t values = count * channels;
        // The loop below reads any width other than 4 as 8 bytes, so NodeSums::widthFor must give
        // nothing above 4 except 8.
        const unsigned width = savedSumWidth(level.side);
        // Testing values alone first keeps values * width from wrapping, and bounds the resize by
        // what the input really holds.
        if (!in.has(values) || !in.has(values * width)) return false;
        level.sums.resize(static_cast<std::size_t>(values));
        // No node's sum passes 255 x side^2, nor a constant block's colour 255, nor so the bytes
        // that hold them.
        const std::uint64_t area = std::max<std::uint64_t>(std::uint64_t{level.side} * level.side, 1);
        // For side 2 the limit is 255 x 4 = 1020. Sums of 8 bytes get no limit here.
        const std::uint64_t largest = width == 4 ? 255 * area : ~std::uint64_t{0};
        for (std::size_t i = 0; i < values; ++i) {
            std::uint64_t value = 0;
            if (width == 4) in.number<4>(value);
            else in.number<8>(value);
            if (value > largest) return false;
            level.sums.set(i, value);
        }
    }
    level.countInternals();
    return true;
}

// Whether the levels make a tree whose records load would accept where they lie: each node's
// record checked in its place and its children filling its span in order.
bool levelsFit(const BlockIndex& index, const std::string& name) {
    const BlockFileHeader& header = index.header;
    const std::vector<IndexLevel>& levels = index.levels;
    if (levels.empty() || levels[0].size() != 1 || levels[0].begins[0] != kHeaderBytes ||
        levels[0].side != header.resolution)
        return false;
    const std::uint64_t childCount = std::uint64_t{header.blocksPerBlock} * header.blocksPerBlock;
    // ends[i] is the offset just past node i of the current level, children included. The root
    // ends where the records end.
    std::vector<std::uint64_t> ends{index.recordsEnd};
    try {
        for (std::size_t depth = 0; depth < levels.size(); ++depth) {
            const IndexLevel& level = levels[depth];
            const std::size_t channels = header.channels;
            if (level.sums.size() != 0 && level.sums.size() != level.size() * channels) return false;
            for (std::size_t i = 0; i < level.size(); ++i) {
                const std::uint64_t begin = level.begins[i];
                // The tag takes one byte, so begin must lie below the end; otherwise ends[i] -
                // begin - 1 would wrap to a huge length.
                if (begin >= ends[i]) return false;
                const std::uint64_t payload =
                    checkRecord(level.tags[i], level.side, depth, ends[i] - begin - 1, begin, header, name);
                // A leaf must fill its span exactly. An internal node's span is checked through
                // its children further down.
                if (level.tags[i] != kInternalTag && ends[i] - begin - 1 != payload) return false;
                // For a constant node the sums hold its colour, one byte per channel, rather than
                // a total over its area.
                if (level.tags[i] == kConstantTag && level.sums.size() != 0)
                    for (std::size_t k = 0; k < channels; ++k)
                        if (level.sums.get(i * channels + k) > 255) return false;
            }
            if (depth + 1 == levels.size()) break;
            const IndexLevel& below = levels[depth + 1];
            if (below.side != level.side / header.blocksPerBlock) return false;
            std::vector<std::uint64_t> belowEnds;
            belowEnds.reserve(below.size());
            for (std::size_t i = 0; i < level.size(); ++i) {
                if (level.tags[i] != kInternalTag) continue;
                // Children lie in the level below in the order of their parents, so this parent's
                // first child comes right after those already given an end.
                const std::uint64_t first = belowEnds.size();
                if (first + childCount > below.size() || below.begins[first] != level.begins[i] + 1) return false;
                // A child ends where its next sibling begins, and the last one ends with its
                // parent. With 4 children beginning at 17, 30, 50 and 70 under a parent ending at
                // 100, the ends are 30, 50, 70 and 100.
                for (std::uint64_t j = first; j < first + childCount; ++j)
                    belowEnds.push_back(j + 1 < first + childCount ? below.begins[j + 1] : ends[i]);
            }
            // Refuses nodes below that no internal node claims, and keeps ends as long as the
            // level it is indexed with on the next round.
            if (belowEnds.size() != below.size()) return false;
            ends = std::move(belowEnds);
        }
    } catch (const BlockFileError&) {
        // checkRecord reports a bad record by throwing; here that only means the saved index does
        // not fit.
        return false;
    }
    return true;
}

}  // namespace

std::uint64_t sampleChecksum(const ByteSource& source) {
    const std::uint64_t size = source.size();
    std::vector<ByteRange> ranges;
    // Cuts the piece at the end of the file and joins it to the previous range when they touch or
    // overlap. A 10-byte file ends up as the single range 0 to 10, an empty one as no range.
    const auto sample = [&](std::uint64_t begin, std::uint64_t length) {
        const std::uint64_t end = std::min(size, begin + length);
        if (!ranges.empty() && ranges.back().end >= begin) ranges.back().end = std::max(ranges.back().end, end);
        else if (begin < end) ranges.push_back({begin, end});
    };
    sample(0, kEdgeSample);
    // Dividing before multiplying keeps the product within size. At 650000 bytes the step is
    // 10000: the samples at 10000 to 60000 fall inside the first edge piece, and the one at 70000
    // starts a new range.
    for (std::uint64_t k = 1; k <= kInnerSamples; ++k) sample(size / (kInnerSamples + 1) * k, kInnerSample);
    sample(size > kEdgeSample ? size - kEdgeSample : 0, kEdgeSample);
    std::uint64_t total = 0;
    for (const ByteRange& range : ranges) total += range.length();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total));
    source.read(ranges, bytes.data());
    return checksum64(bytes.data(), bytes.size(), size);
}

// The header fields are saved only to be compared with the file's own. A level's side and the
// image trailer are not saved, as decoding gets both from the block file.
std::vector<std::uint8_t> encodeBlockIndex(const BlockIndex& index, const std::string& stamp,
                                           std::uint64_t contentChecksum) {
    Writer out;
    out.bytes(kMagic, kMagicBytes);
    out.number(kVersion, 4);
    out.number(stamp.size(), 4);
    out.bytes(stamp.data(), stamp.size());
    out.number(index.fileSize, 8);
    out.number(index.recordsEnd, 8);
    out.number(index.maxIndexBytes, 8);
    for (const std::uint32_t field :
         {index.header.resolution, index.header.channels, index.header.pixelsPerBlock, index.header.blocksPerBlock})
        out.number(field, 4);
    out.number(contentChecksum, 8);
    writeStatistics(out, index.statistics);
    out.number(index.levels.size(), 4);
    for (const IndexLevel& level : index.levels) {
        out.number(level.size(), 8);
        out.number(level.sums.size() != 0, 1);
        out.bytes(level.tags.data(), level.tags.size());
        for (std::size_t i = 0; i < level.size(); ++i) out.number(level.begins[i], 8);
        const unsigned width = savedSumWidth(level.side);
        for (std::size_t i = 0; i < level.sums.size(); ++i) out.number(level.sums.get(i), width);
    }
    // Covers everything written so far and must stay last: decoding takes the final 8 bytes as
    // this checksum.
    out.number(checksum64(out.out().data(), out.out().size()), 8);
    // out() returns a reference to the member, so without the move the whole buffer would be
    // copied.
    return std::move(out.out());
}

std::optional<BlockIndex> decodeBlockIndex(const std::uint8_t* bytes, std::size_t size, const std::string& stamp,
                                           const ByteSource& source, const std::string& name) {
    // The size test comes first: it keeps memcmp within the bytes and size - 8 from wrapping.
    if (size < kMagicBytes + 8 || std::memcmp(bytes, kMagic, kMagicBytes) != 0) return std::nullopt;
    // Stops short of the closing checksum, so no field can be read out of it.
    Reader in(bytes, size - 8);
    std::uint64_t saved = 0;
    Reader(bytes + size - 8, 8).number(saved, 8);
    if (saved != checksum64(bytes, size - 8)) return std::nullopt;
    in.take(kMagicBytes);
    std::uint64_t version = 0;
    std::uint64_t stampBytes = 0;
    if (!in.number(version, 4) || version != kVersion || !in.number(stampBytes, 4)) return std::nullopt;
    const std::uint8_t* savedStamp = in.take(stampBytes);
    // The lengths are compared before the contents, so memcmp never runs past either one.
    if (!savedStamp || stampBytes != stamp.size() || std::memcmp(savedStamp, stamp.data(), stamp.size()) != 0)
        return std::nullopt;
    BlockIndex index;
    std::array<std::uint64_t, 4> fields{};
    std::uint64_t contentChecksum = 0;
    std::uint64_t levelCount = 0;
    if (!in.number(index.fileSize, 8) || !in.number(index.recordsEnd, 8) || !in.number(index.maxIndexBytes, 8))
        return std::nullopt;
    for (std::uint64_t& field : fields)
        if (!in.number(field, 4)) return std::nullopt;
    if (!in.number(contentChecksum, 8) || !readStatistics(in, index.statistics) || !in.number(levelCount, 4))
        return std::nullopt;
    // The file: its size, header and content as when the index was made.
    const std::uint64_t fileSize = source.size();
    // The records either reach the end of the file or leave room for exactly one image trailer.
    if (index.fileSize != fileSize || fileSize < kHeaderBytes ||
        (index.recordsEnd != fileSize && index.recordsEnd + kImageTrailerBytes != fileSize))
        return std::nullopt;
    std::array<std::uint8_t, kHeaderBytes> headerBytes{};
    source.read(0, headerBytes.data(), kHeaderBytes);
    index.header = parseHeader(headerBytes.data());
    if (fields != std::array<std::uint64_t, 4>{index.header.resolution, index.header.channels,
                                               index.header.pixelsPerBlock, index.header.blocksPerBlock})
        return std::nullopt;
    // Every level divides the side by blocks per block, at least 2: no tree has more than 33.
    if (levelCount == 0 || levelCount > 33) return std::nullopt;
    std::uint32_t side = index.header.resolution;
    for (std::uint64_t depth = 0; depth < levelCount; ++depth) {
        index.levels.emplace_back();
        index.levels.back().side = side;
        if (!readLevel(in, index.levels.back(), index.header.channels)) return std::nullopt;
        // Resolution 1024 with 4 blocks per block gives sides 1024, 256, 64 and so on. Below 2
        // there is no split, and the guard also avoids dividing by zero.
        side = index.header.blocksPerBlock < 2 ? 0 : side / index.header.blocksPerBlock;
    }
    // The levels must use up every byte before the checksum; leftovers mean the counts are wrong.
    if (in.position() != size - 8 || !levelsFit(index, name)) return std::nullopt;
    // This reads pieces from all over the file, so it waits until the cheaper checks have passed.
    if (contentChecksum != sampleChecksum(source)) return std::nullopt;
    TreeStatistics& statistics = index.statistics;
    statistics.resolution = index.header.resolution;
    statistics.channels = index.header.channels;
    statistics.pixelsPerBlock = index.header.pixelsPerBlock;
    statistics.blocksPerBlock = index.header.blocksPerBlock;
    // Counts the header and records without the image trailer.
    statistics.fileBytes = index.recordsEnd;
    if (index.recordsEnd != fileSize) {
        std::array<std::uint8_t, kImageTrailerBytes> trailer{};
        source.read(index.recordsEnd, trailer.data(), kImageTrailerBytes);
        // The bytes after the records are parsed as a trailer only if they carry its mark.
        if (!carriesTrailerMark(trailer.data())) return std::nullopt;
        try {
            index.image = readImageTrailer(trailer.data(), index.header, name);
        } catch (const BlockFileError&) {
            return std::nullopt;
        }
    }
    return index;
}

}  // namespace tavok
