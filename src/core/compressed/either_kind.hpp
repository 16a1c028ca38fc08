// Block files of either kind, plain or compressed, read wherever a block file is read: the
// kind is told from the first bytes, and a compressed file gives the very tree, trailer and
// records of the plain file it was made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file/block_file.hpp"
#include "file/block_index.hpp"
#include "file/byte_source.hpp"
#include "file/file_input.hpp"
#include "tree/block_image.hpp"
#include "tree/source_image.hpp"

namespace tavok {

// The plain file's bytes: file itself when it is plain, else its frames decompressed on up to
// threads threads (0: every CPU). Throws BlockFileError for a compressed file that is not sound.
FileBytes plainBytesOf(FileBytes file, const std::string& name, unsigned threads);

// loadBlockFileWithImage and decodeBlockBytesWithImage of either kind.
DecodedBlockFile loadEitherBlockFile(const std::string& filename, const WaitCheck& whileWaiting, unsigned threads);
DecodedBlockFile decodeEitherBlockBytes(const std::uint8_t* data, std::size_t size, const std::string& name,
                                        unsigned threads);

// The plain file's bytes at any offset: source itself, or the frames of a compressed source
// decompressed where they are read.
std::unique_ptr<ByteSource> plainSourceOf(std::unique_ptr<ByteSource> source, const std::string& name);

// indexBlockFile of a source of either kind, plainSourceOf's: the index of a compressed file
// that stops at or above its frames is made from its table and upper stream without decoding a
// frame (compressed_index.hpp), so that the frames' records are checked only where they are read.
BlockIndex indexEitherBlockFile(const ByteSource& source, const std::string& name, std::uint64_t maxIndexBytes);

// saveBlockFile and encodeBlockFile, compressed.
void saveCompressedBlockFile(const BlockImage& root, const std::string& filename, unsigned threads = 0,
                             const std::optional<SourceImage>& image = std::nullopt);
std::vector<std::uint8_t> encodeCompressedBlockFile(const BlockImage& root, unsigned threads = 0,
                                                    const std::optional<SourceImage>& image = std::nullopt);

}  // namespace tavok
