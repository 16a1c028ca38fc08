// Block files held in memory instead of on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "file/block_file.hpp"
#include "tree/block_image.hpp"

namespace tavok {

// Decodes a copy of size bytes through the same checks as a loaded file; name stands for the
// file name in the error messages. The tree owns its copy, not the caller's bytes.
BlockTree decodeBlockBytes(const std::uint8_t* data, std::size_t size, const std::string& name);
DecodedBlockFile decodeBlockBytesWithImage(const std::uint8_t* data, std::size_t size, const std::string& name);

}  // namespace tavok
