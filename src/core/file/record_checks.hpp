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

// Checks the record whose tag was read at tagOffset, in a region of side `side` at `depth` (0 for
// the top block), with bytesLeft bytes of the file after the tag. Returns the length of its
// payload (0 for internal and empty blocks); throws BlockFileError for anything load refuses there.
std::uint64_t checkRecord(std::uint8_t tag, std::uint32_t side, std::size_t depth, std::uint64_t bytesLeft,
                          std::uint64_t tagOffset, const BlockFileHeader& header, const std::string& source);

// The faults of the file as a whole.
[[noreturn]] void failShortHeader(const std::string& source, std::uint64_t size);
[[noreturn]] void failMissingRecord(const std::string& source);
[[noreturn]] void failBytesLeft(const std::string& source, std::uint64_t count);

}  // namespace tavok
