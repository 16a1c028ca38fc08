/*
 * Counts a frame's blocks by kind, finds their depth and sums its pixels per channel, then writes
 * or reads that summary as bytes. summarizeFrame drives a recursive walk over the records in which
 * one cursor moves past each tag and payload, so every step must consume exactly its own bytes.
 * Families made up of pixel blocks alone go through lanes, which must be flushed before the sums
 * are used. readFrameSummary decodes the layout that appendFrameSummary writes and rejects counts,
 * levels or sums that could not belong to the given root.
 */
#include "compressed/frame_summary.hpp"

#include <algorithm>

#include "compressed/compressed_format.hpp"
#include "file/channel_sums.hpp"
#include "file/record_checks.hpp"

namespace tavok {

namespace {

// The lane groups of each pixel block of an internal block whose children are all pixel
// blocks, summed as one run; 0 where such families are summed block by block.
std::size_t familyGroups(const BlockFileHeader& header) noexcept {
    const std::uint64_t groupBytes = std::uint64_t{16} * header.channels;
    const std::uint64_t children = std::uint64_t{header.blocksPerBlock} * header.blocksPerBlock;
    // The channel test comes first because with 0 channels groupBytes is 0, and the remainder
    // below would divide by zero. With 3 channels a group is 48 bytes, so a pixel block of 192
    // bytes gives 4 groups, and a family of 2 by 2 children needs room for 16.
    const bool fits = header.channels >= 1 && header.channels <= LaneSums::kMostChannels && header.pixelBlockFits &&
                      header.pixelBlockBytes % groupBytes == 0 &&
                      children * (header.pixelBlockBytes / groupBytes) <= LaneSums::kMostGroups;
    return fits ? static_cast<std::size_t>(header.pixelBlockBytes / groupBytes) : 0;
}

// Walks a frame's records, which are a whole subtree of its root.
class FrameSummarizer {
public:
    FrameSummarizer(const std::uint8_t* records, const BlockFileHeader& header, FrameSummary& summary)
        : at_(records), header_(header), summary_(summary), lanes_(header.channels) {
        // Without room for sums the lanes get no target and familyGroups_ stays 0, which sends
        // each pixel block through record(), where it is counted but not summed.
        if (!summary_.sums.empty()) {
            lanes_.target(summary_.sums.data());
            familyGroups_ = familyGroups(header);
        }
    }

    // Expects the cursor at the first child's tag and leaves it after the last child's subtree.
    // The level is that of the children, not of the block that holds them.
    void children(std::uint32_t side, std::uint8_t level) {
        const std::uint64_t count = std::uint64_t{header_.blocksPerBlock} * header_.blocksPerBlock;
        // Pixel blocks can lie only where the children's side is pixelsPerBlock, so other levels
        // skip the attempt. When it fails the cursor has not moved, and the loop below reads the
        // same children one by one.
        if (side / header_.blocksPerBlock == header_.pixelsPerBlock && addPixelFamily(count, level)) return;
        for (std::uint64_t child = 0; child < count; ++child) record(side / header_.blocksPerBlock, level);
    }

    // Adds what the lanes hold to the sums.
    void finish() noexcept { lanes_.flush(); }

    // Expects the cursor at the payload, past any tag. A pixel block root can therefore call it
    // directly, since its records start after the root's tag.
    void pixels() {
        std::uint32_t channel = 0;
        // Without channels a pixel block holds no bytes.
        if (!summary_.sums.empty())
            addChannelSums(at_, static_cast<std::size_t>(header_.pixelBlockBytes), header_.channels, channel,
                           summary_.sums.data());
        at_ += header_.pixelBlockBytes;
    }

private:
    // Sums count children that are all pixel blocks, the most common family of a photo, as one
    // run of lanes; false, having read only tags, where they are not.
    bool addPixelFamily(std::uint64_t count, std::uint8_t level) {
        if (familyGroups_ == 0) return false;
        // The payload plus its tag: with 192-byte blocks the tags of a family lie at offsets 0,
        // 193, 386 and so on, as long as the children before them are pixel blocks.
        const std::size_t record = static_cast<std::size_t>(header_.pixelBlockBytes) + 1;
        // Each tag read lies after whole pixel blocks of the subtree, so within the records.
        for (std::uint64_t child = 0; child < count; ++child)
            if (at_[child * record] != kPixelTag) return false;
        lanes_.add(at_ + 1, static_cast<std::size_t>(count), record, familyGroups_);
        at_ += count * record;
        // The family bypasses record(), so its count and level have to be entered here.
        summary_.pixelBlocks += count;
        summary_.levels = std::max(summary_.levels, level);
        return true;
    }

    void record(std::uint32_t side, std::uint8_t level) {
        summary_.levels = std::max(summary_.levels, level);
        // Reading the tag moves the cursor to the payload, which the chosen case must then
        // consume. An empty block has none.
        switch (*at_++) {
            case kInternalTag:
                ++summary_.internalBlocks;
                children(side, static_cast<std::uint8_t>(level + 1));
                break;
            case kPixelTag:
                ++summary_.pixelBlocks;
                pixels();
                break;
            case kConstantTag: {
                ++summary_.constantBlocks;
                // A constant block stores one pixel for its whole square, so each channel adds its
                // byte times the area: 200 over a side of 8 adds 12800.
                const std::uint64_t area = std::uint64_t{side} * side;
                for (std::uint32_t k = 0; k < header_.channels; ++k) summary_.sums[k] += at_[k] * area;
                at_ += header_.channels;
                break;
            }
            default: ++summary_.emptyBlocks; break;
        }
    }

    const std::uint8_t* at_;
    const BlockFileHeader& header_;
    FrameSummary& summary_;
    LaneSums lanes_;
    std::size_t familyGroups_ = 0;
};

std::string summaryName(std::size_t index) { return "frame " + std::to_string(index) + " summary"; }

}  // namespace

bool FrameSummary::operator==(const FrameSummary& other) const noexcept {
    return internalBlocks == other.internalBlocks && pixelBlocks == other.pixelBlocks &&
           constantBlocks == other.constantBlocks && emptyBlocks == other.emptyBlocks && levels == other.levels &&
           sums == other.sums;
}

// A pixel block root needs its own test because the root is not among the counts. Writer and
// reader must agree on this answer, since the summary's bytes do not say whether sums follow.
bool summaryHoldsSums(const FrameRoot& root, std::uint64_t pixelBlocks, std::uint64_t constantBlocks,
                      std::uint32_t channels) noexcept {
    return channels != 0 && (root.tag == kPixelTag || pixelBlocks != 0 || constantBlocks != 0);
}

FrameSummary summarizeFrame(const FrameRoot& root, const std::uint8_t* records, std::size_t length,
                            const BlockFileHeader& header) {
    FrameSummary summary;
    // A colour takes channels bytes of the records: with fewer, the square holds none.
    if (header.channels <= length) summary.sums.assign(header.channels, 0);
    // The sums must have their size before this, as the constructor hands their address to the
    // lanes; resizing them during the walk would leave that pointer dangling.
    FrameSummarizer walk(records, header, summary);
    if (root.tag == kPixelTag) walk.pixels();
    else walk.children(root.side, 1);
    walk.finish();
    // Zeros gathered for a tree of empty blocks are dropped, so that the summary equals one read
    // from bytes that carry no sums.
    if (!summaryHoldsSums(root, summary.pixelBlocks, summary.constantBlocks, header.channels)) summary.sums.clear();
    return summary;
}

void appendFrameSummary(std::vector<std::uint8_t>& out, const FrameSummary& summary) {
    appendUint64(out, summary.internalBlocks);
    appendUint64(out, summary.pixelBlocks);
    appendUint64(out, summary.constantBlocks);
    appendUint64(out, summary.emptyBlocks);
    out.push_back(summary.levels);
    for (const std::uint64_t sum : summary.sums) appendUint64(out, sum);
}

FrameSummary readFrameSummary(const std::uint8_t*& at, const std::uint8_t* end, const FrameRoot& root,
                              std::uint64_t plainLength, const BlockFileHeader& header, const std::string& source,
                              std::size_t index) {
    // Throws, so the checks below can rely on those before them.
    const auto fail = [&](const std::string& fault) { failBlockFile(source, summaryName(index) + " " + fault); };
    if (static_cast<std::size_t>(end - at) < kFrameSummaryBytes) fail("is cut short");
    FrameSummary summary;
    summary.internalBlocks = loadUint64(at);
    summary.pixelBlocks = loadUint64(at + 8);
    summary.constantBlocks = loadUint64(at + 16);
    summary.emptyBlocks = loadUint64(at + 24);
    summary.levels = at[32];
    at += kFrameSummaryBytes;

    // Every internal block, the root's own included, has blocks_per_block^2 children, and every
    // record is its tag and its payload.
    const std::uint64_t perSide = header.blocksPerBlock;
    // The counts come from the file and may be huge. Saturating keeps a total from wrapping round
    // to a small number that happens to match.
    const std::uint64_t nodes = saturatingAdd(saturatingAdd(summary.internalBlocks, summary.pixelBlocks),
                                              saturatingAdd(summary.constantBlocks, summary.emptyBlocks));
    const std::uint64_t bytes =
        saturatingAdd(saturatingAdd(nodes, saturatingMultiply(summary.pixelBlocks, header.pixelBlockBytes)),
                      saturatingMultiply(summary.constantBlocks, header.channels));
    const bool pixelRoot = root.tag == kPixelTag;
    // A pixel block root has no records below it, just its payload. Otherwise, with 2 blocks per
    // side and 1 internal block, there must be 4 * (1 + 1) = 8 nodes; if 3 are pixel blocks of 192
    // bytes and 4 are empty, they fill 8 + 576 = 584 bytes.
    const bool shaped =
        pixelRoot ? nodes == 0 && summary.levels == 0 && plainLength == header.pixelBlockBytes
                  : nodes == saturatingMultiply(perSide * perSide, saturatingAdd(summary.internalBlocks, 1)) &&
                        bytes == plainLength && summary.levels >= 1;
    if (!shaped) fail("counts blocks that do not fill the frame's " + std::to_string(plainLength) + " bytes");
    std::uint32_t side = root.side;
    for (unsigned level = 1; level <= summary.levels; ++level) {
        // Each level must divide the side evenly: with 2 per side, a square of 8 allows three
        // levels (4, 2, 1) and fails at the fourth. Testing perSide first also keeps a zero out of
        // the divisions.
        if (perSide < 2 || side % perSide != 0 || side / perSide == 0) fail("reaches deeper than the square allows");
        side /= header.blocksPerBlock;
    }

    if (!summaryHoldsSums(root, summary.pixelBlocks, summary.constantBlocks, header.channels)) return summary;
    // Checked before the resize, so a huge channel count cannot claim more room than the bytes
    // left could fill. Dividing what is left avoids a product that might overflow.
    if (static_cast<std::size_t>(end - at) / 8 < header.channels) fail("is cut short");
    // For a side of 16 this is 255 * 256 = 65280. The area of a 32-bit side fits 64 bits, but 255
    // times it may not, hence the saturation.
    const std::uint64_t most = saturatingMultiply(255, std::uint64_t{root.side} * root.side);
    summary.sums.resize(header.channels);
    for (std::uint64_t& sum : summary.sums) {
        sum = loadUint64(at);
        at += 8;
        if (sum > most) fail("sums more than 255 for each pixel of its square");
    }
    return summary;
}

}  // namespace tavok
