// What a block file's records may hold at each place, and the words in which a reader refuses
// them: every reader that checks records gives the faults of load, in load's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "file/block_format.hpp"

namespace tavok {

// BlockFileError "Invalid block file SOURCE: FAULT", and " at offset N" when an offset is given.
[[noreturn]] void failBlockFile(const std::string& source, const std::string& fault);
[[noreturn]] void failBlockFile(const std::string& source, const std::string& fault, std::uint64_t offset);

// The length of the payload of a record (0 for internal and empty blocks) whose tag lies in a
// region of side `side` at `depth` (0 for the top block), with bytesLeft bytes of the file
// after the tag; kRecordFault when load refuses the record there. Inline: it runs once per
// record of every file read.
constexpr std::uint64_t kRecordFault = ~std::uint64_t{0};

inline std::uint64_t recordPayload(std::uint8_t tag, std::uint32_t side, std::size_t depth, std::uint64_t bytesLeft,
                                   const BlockFileHeader& header) noexcept {
    switch (tag) {
        case kInternalTag: {
            const std::uint32_t perSide = header.blocksPerBlock;
            // Every child record takes at least its tag byte.
            const bool fits =
                perSide >= 2 && side != 0 && side % perSide == 0 && std::uint64_t{perSide} * perSide <= bytesLeft;
            return fits ? 0 : kRecordFault;
        }
        case kPixelTag: {
            const bool fits = header.pixelsPerBlock != 0 && side == header.pixelsPerBlock && header.pixelBlockFits &&
                              header.pixelBlockBytes <= bytesLeft;
            return fits ? header.pixelBlockBytes : kRecordFault;
        }
        case kConstantTag:
            // Only a constant top block stores pixels per block 0 in the header; any other value
            // would not save back the same.
            return (depth != 0 || header.pixelsPerBlock == 0) && header.channels <= bytesLeft ? header.channels
                                                                                              : kRecordFault;
        case kEmptyTag:
            // Under pixels per block 0 a leaf without bytes would read as a constant block.
            return header.pixelsPerBlock != 0 ? 0 : kRecordFault;
        default: return kRecordFault;
    }
}

// Throws BlockFileError saying why load refuses the record whose tag was read at tagOffset,
// where recordPayload gave kRecordFault.
[[noreturn]] void failRecord(std::uint8_t tag, std::uint32_t side, std::size_t depth, std::uint64_t bytesLeft,
                             std::uint64_t tagOffset, const BlockFileHeader& header, const std::string& source);

// recordPayload, throwing load's refusal for a record it refuses.
inline std::uint64_t checkRecord(std::uint8_t tag, std::uint32_t side, std::size_t depth, std::uint64_t bytesLeft,
                                 std::uint64_t tagOffset, const BlockFileHeader& header, const std::string& source) {
    const std::uint64_t payload = recordPayload(tag, side, depth, bytesLeft, header);
    if (payload == kRecordFault) failRecord(tag, side, depth, bytesLeft, tagOffset, header, source);
    return payload;
}

// The faults of the file as a whole.
[[noreturn]] void failShortHeader(const std::string& source, std::uint64_t size);
[[noreturn]] void failMissingRecord(const std::string& source);
[[noreturn]] void failBytesLeft(const std::string& source, std::uint64_t count);

}  // namespace tavok
