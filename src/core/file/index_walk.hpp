// The one pass over a block file's records that makes its index: every record checked as load
// checks it, the kept levels' tags, offsets and pixel sums stored, and the deepest levels given
// up when they would outgrow the index's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "file/block_format.hpp"
#include "file/block_index.hpp"
#include "file/byte_source.hpp"

namespace tavok {

// The index of the records between the header and recordsEnd of source, in at most
// maxIndexBytes; BlockFileError names the first fault of the records.
BlockIndex indexRecords(const ByteSource& source, const std::string& name, std::uint64_t recordsEnd,
                        const BlockFileHeader& header, std::uint64_t maxIndexBytes, std::size_t readBufferBytes);

}  // namespace tavok
