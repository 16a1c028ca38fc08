// The block file: a 16-byte header (resolution, channels, pixelsPerBlock, blocksPerBlock as
// little-endian uint32) and one tagged record per node in pre-order: "I" internal (its
// children follow), "B" pixel block (channels x pixelsPerBlock^2 bytes), "C" constant block
// (channels bytes), "E" empty block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file/file_input.hpp"
#include "tree/block_image.hpp"

namespace tavok {

// Large trees and files are encoded and decoded by up to `threads` threads (0: every CPU the
// process may run on), each taking whole subtrees; bytes, trees and errors are the same
// whatever the count.

// Throws BlockFileError when the file cannot be opened, written or closed.
void saveBlockFile(const BlockImage& root, const std::string& filename, unsigned threads = 0);

// Throws BlockFileError when the file cannot be opened or read, or when it is not a block
// file whose records tile the top block's square exactly and save back byte for byte.
// whileWaiting runs while a pipe or device keeps the read waiting, and may throw to stop it.
BlockImage loadBlockFile(const std::string& filename, const WaitCheck& whileWaiting = {}, unsigned threads = 0);

std::vector<std::uint8_t> encodeBlockFile(const BlockImage& root, unsigned threads = 0);

// Leaves of the result share ownership of bytes; source names the data in error messages.
BlockImage decodeBlockFile(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size, const std::string& source,
                           unsigned threads = 0);

}  // namespace tavok
