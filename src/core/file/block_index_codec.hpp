// An index saved beside its block file, taken back only while it still fits the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/block_index.hpp"
#include "file/byte_source.hpp"

namespace tavok {

// The checksum of sampled pieces of the source: its first and last 64 KiB and 4 KiB at 64
// places between them. A file rewritten in place in the same second, at the same size, shows
// here unless every change falls between the samples.
std::uint64_t sampleChecksum(const ByteSource& source);

// The index as bytes (its budget among them), with stamp (the caller's words for the file's identity: its size, times,
// version) and the sample checksum of its file.
std::vector<std::uint8_t> encodeBlockIndex(const BlockIndex& index, const std::string& stamp,
                                           std::uint64_t contentChecksum);

// The index that bytes hold, if they are one saved with this stamp for a file of source's
// size, header and sampled content, whole (its own checksum) and the shape of a tree that load
// would accept; nullopt otherwise, and then it has to be built again. name names the file.
std::optional<BlockIndex> decodeBlockIndex(const std::uint8_t* bytes, std::size_t size, const std::string& stamp,
                                           const ByteSource& source, const std::string& name);

}  // namespace tavok
