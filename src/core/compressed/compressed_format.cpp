/*
 * Works out where a block tree is cut into frames and how large a subtree's records can get, and
 * converts the format's integers, table entries and footer to and from bytes. The append functions
 * grow a vector and build on each other down to storeUint32, while the load functions read fixed
 * offsets and leave bounds to the caller.
 */
#include "compressed/compressed_format.hpp"

#include <algorithm>

namespace tavok {

FrameDepth frameDepthOf(const BlockFileHeader& header) noexcept {
    FrameDepth frame{0, header.resolution};
    const std::uint32_t perSide = header.blocksPerBlock;
    // With resolution 4096 and 2 blocks per side, the side goes 4096, 2048, 1024, 512 and stops at
    // depth 3, as 256 is below kFrameSide.
    while (perSide >= 2 && frame.side % perSide == 0 && frame.side / perSide >= kFrameSide) {
        frame.side /= perSide;
        ++frame.depth;
    }
    return frame;
}

std::uint64_t maxSubtreeBytes(std::uint32_t side, const BlockFileHeader& header) noexcept {
    // The largest record of one node of each side, tag included, from the leaves up: a leaf's
    // payload, or an internal block's children each at their largest.
    std::uint64_t leaf = std::max<std::uint64_t>(1 + std::uint64_t{header.channels}, 1);
    if (header.pixelsPerBlock != 0 && side == header.pixelsPerBlock)
        leaf = std::max(leaf, saturatingAdd(1, header.pixelBlockBytes));
    const std::uint32_t perSide = header.blocksPerBlock;
    std::uint64_t largest = leaf;
    // A side of 0 passes the remainder test, so the last condition is what ends its recursion.
    if (perSide >= 2 && side % perSide == 0 && side / perSide != 0) {
        const std::uint64_t children = std::uint64_t{perSide} * perSide;
        largest = std::max(largest,
                           saturatingAdd(1, saturatingMultiply(children, 1 + maxSubtreeBytes(side / perSide, header))));
    }
    // Takes off the node's own tag. The result is at most 2^64 - 2, so the parent's 1 + cannot
    // wrap.
    return largest - 1;
}

void appendUint32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    storeUint32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

void appendUint64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    appendUint32(out, static_cast<std::uint32_t>(value));
    appendUint32(out, static_cast<std::uint32_t>(value >> 32));
}

void storeUint64(std::uint8_t* out, std::uint64_t value) noexcept {
    storeUint32(out, static_cast<std::uint32_t>(value));
    storeUint32(out + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint64_t loadUint64(const std::uint8_t* in) noexcept {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return std::uint64_t{loadUint32(in)} | std::uint64_t{loadUint32(in + 4)} << 32;
}

void appendStreamEntry(std::vector<std::uint8_t>& out, const StreamEntry& entry) {
    appendUint64(out, entry.offset);
    appendUint64(out, entry.compressedLength);
    appendUint64(out, entry.plainLength);
    appendUint64(out, entry.checksum);
}

StreamEntry loadStreamEntry(const std::uint8_t* in) noexcept {
    return StreamEntry{loadUint64(in), loadUint64(in + 8), loadUint64(in + 16), loadUint64(in + 24)};
}

void appendFooter(std::vector<std::uint8_t>& out, const CompressedFooter& footer) {
    appendUint64(out, footer.tableOffset);
    appendUint64(out, footer.frameCount);
    appendUint64(out, footer.plainSize);
    appendUint64(out, footer.tableChecksum);
    appendUint32(out, footer.trailerBytes);
    // The mark comes last: 4 * 8 + 4 + 8 gives the 44 bytes of kFooterBytes.
    out.insert(out.end(), kFooterMark.begin(), kFooterMark.end());
}

}  // namespace tavok
