/*
 * Copies the ranges out of the held buffer without gaps: 0 to 4 and 10 to 12 fill 6 bytes.
 */
#include "file/byte_source.hpp"

#include <cstring>

namespace tavok {

void MemoryByteSource::read(const std::vector<ByteRange>& ranges, std::uint8_t* into) const {
    for (const ByteRange& range : ranges) {
        const auto length = static_cast<std::size_t>(range.length());
        if (length != 0) std::memcpy(into, bytes_.get() + range.begin, length);
        into += length;
    }
}

}  // namespace tavok
