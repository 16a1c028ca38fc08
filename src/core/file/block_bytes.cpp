#include "file/block_bytes.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace tavok {

DecodedBlockFile decodeBlockBytesWithImage(const std::uint8_t* data, std::size_t size, const std::string& name) {
    // Exactly size bytes, so that a read past the end is one past the allocation.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (!copy) throw std::bad_alloc();
    std::shared_ptr<std::uint8_t[]> bytes(copy, std::free);
    if (size != 0) std::memcpy(copy, data, size);
    return decodeBlockFileWithImage(bytes, size, name);
}

BlockTree decodeBlockBytes(const std::uint8_t* data, std::size_t size, const std::string& name) {
    return decodeBlockBytesWithImage(data, size, name).tree;
}

}  // namespace tavok
