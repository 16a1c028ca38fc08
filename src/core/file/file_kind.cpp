#include "file/file_kind.hpp"

#include <algorithm>

#include "file/block_format.hpp"

namespace tavok {

bool isCompressedBlockFile(const std::uint8_t* bytes, std::size_t size) noexcept {
    if (size <= kCompressedMagic.size() || !std::equal(kCompressedMagic.begin(), kCompressedMagic.end(), bytes))
        return false;
    // A plain file whose header happens to be the magic still has a tag letter next.
    const std::uint8_t next = bytes[kCompressedMagic.size()];
    return next != kInternalTag && next != kPixelTag && next != kConstantTag && next != kEmptyTag;
}

}  // namespace tavok
