// A quick walk over a block file's records that finds where the subtrees of one depth lie,
// so that they can be read apart from each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file/block_format.hpp"

namespace tavok {

// Hands found(span) the records of a block file at depth wanted, in order, by a quick walk over the stream
// that allocates nothing per record; found returns false to stop the walk. Returns false,
// having found too little, on anything a full read could refuse (that read then says what
// is wrong) or when stopped.
template <class Found>
bool findSubtrees(const std::uint8_t* bytes, std::size_t size, const BlockFileHeader& header, std::size_t wanted,
                  const Found& found) {
    // For each depth down to the record being read: the side of its records, how many of
    // them are still to come, and where the open one began.
    std::vector<std::uint32_t> sides{header.resolution};
    std::vector<std::size_t> remaining{1};
    std::vector<std::size_t> begins{kHeaderBytes};
    std::size_t depth = 0;
    std::size_t position = kHeaderBytes;
    for (;;) {
        if (position == size) return false;
        begins[depth] = position;
        switch (bytes[position++]) {
            case kInternalTag: {
                // The side shrinks at every level, which bounds the depth of the walk.
                const std::uint32_t side = sides[depth];
                if (header.blocksPerBlock < 2 || side == 0 || side % header.blocksPerBlock != 0) return false;
                if (++depth == sides.size()) {
                    sides.push_back(side / header.blocksPerBlock);
                    remaining.push_back(0);
                    begins.push_back(0);
                }
                remaining[depth] = std::size_t{header.blocksPerBlock} * header.blocksPerBlock;
                continue;
            }
            case kPixelTag:
                if (!header.pixelBlockFits || header.pixelBlockBytes > size - position) return false;
                position += static_cast<std::size_t>(header.pixelBlockBytes);
                break;
            case kConstantTag:
                if (header.channels > size - position) return false;
                position += header.channels;
                break;
            case kEmptyTag: break;
            default: return false;
        }
        // The record ends here, and with it every block whose last child it is.
        for (;;) {
            if (depth == wanted && !found(RecordSpan{begins[depth], position})) return false;
            if (--remaining[depth] != 0) break;
            if (depth == 0) return position == size;
            --depth;
        }
    }
}

}  // namespace tavok
