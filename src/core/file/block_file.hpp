// The block file: a 16-byte header (resolution, channels, pixelsPerBlock, blocksPerBlock as
// little-endian uint32) and one tagged record per node in pre-order: "I" internal (its
// children follow), "B" pixel block (channels x pixelsPerBlock^2 bytes), "C" constant block
// (channels bytes), "E" empty block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file/file_input.hpp"
#include "tree/block_image.hpp"
#include "tree/source_image.hpp"

namespace tavok {

// Large trees and files are encoded and decoded by up to `threads` threads (0: every CPU the
// process may run on), each taking whole subtrees; bytes, trees and errors are the same
// whatever the count.

// A file may end with an image trailer after its last record: written when image is given,
// read back when present. Without one, the file is exactly what the tavok module writes.

// Throws BlockFileError when the file cannot be opened, written or closed.
void saveBlockFile(const BlockImage& root, const std::string& filename, unsigned threads = 0,
                   const std::optional<SourceImage>& image = std::nullopt);

// Throws BlockFileError when the file cannot be opened or read, or when it is not a block
// file whose records tile the top block's square exactly and save back byte for byte.
// whileWaiting runs while a pipe or device keeps the read waiting, and may throw to stop it.
// A trailer that fails its checksum or does not fit the file's canvas is refused as well.
BlockTree loadBlockFile(const std::string& filename, const WaitCheck& whileWaiting = {}, unsigned threads = 0);

std::vector<std::uint8_t> encodeBlockFile(const BlockImage& root, unsigned threads = 0,
                                          const std::optional<SourceImage>& image = std::nullopt);

// The bytes that saveBlockFile writes, handed to sink in order and in large pieces.
void streamBlockFile(const BlockImage& root, const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                     unsigned threads = 0, const std::optional<SourceImage>& image = std::nullopt);

// The records of a subtree in pre-order, without a header, into the size bytes at out: a
// tag byte per node and the bytes of every leaf. Throws InvalidParameters when they are not
// exactly size bytes.
void encodeRecords(const BlockImage& node, std::uint8_t* out, std::size_t size);

// The tree keeps bytes, which its leaves point into; source names the data in error messages.
BlockTree decodeBlockFile(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size, const std::string& source,
                          unsigned threads = 0);

// A tree with the image its file names, if the file has a trailer.
struct DecodedBlockFile {
    BlockTree tree;
    std::optional<SourceImage> image;
};

DecodedBlockFile decodeBlockFileWithImage(const std::shared_ptr<std::uint8_t[]>& bytes, std::size_t size,
                                          const std::string& source, unsigned threads = 0);
DecodedBlockFile loadBlockFileWithImage(const std::string& filename, const WaitCheck& whileWaiting = {},
                                        unsigned threads = 0);

}  // namespace tavok
