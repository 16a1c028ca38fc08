// The index of a compressed block file made without decoding a frame: the levels down to the
// frame depth from the upper stream and the table, each frame root's sums and the tree's
// statistics from the frames' summaries. It is the very index that the pass over the plain
// file's records makes (indexBlockFile), whenever that index stops at or above the frame depth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "compressed/compressed_layout.hpp"
#include "file/block_index.hpp"

namespace tavok {

// The index, in at most maxIndexBytes, of the compressed file whose layout this is, named name
// in refusals; nothing when it would reach below the frame depth, whose nodes only the frames'
// records give. Throws BlockFileError for an image trailer that load refuses.
std::optional<BlockIndex> indexFromFrameSummaries(const CompressedLayout& layout, const std::string& name,
                                                  std::uint64_t maxIndexBytes);

}  // namespace tavok
