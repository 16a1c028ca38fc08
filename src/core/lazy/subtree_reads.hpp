// Reading the records of many subtrees of a file: in batches of bounded size, each batch in as
// few reads as its subtrees allow, those that lie close together read as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "file/byte_source.hpp"
#include "file/record_walk.hpp"

namespace tavok {

// A subtree to read: where its records lie, and its node's depth, place in its level of the
// index and square.
struct SubtreeRead {
    ByteRange records;
    std::uint32_t side;
    std::size_t depth;
    std::size_t position;
    std::uint64_t row;
    std::uint64_t column;
};

// Reads the subtrees, which lie in the file's order without overlapping, about batchBytes at a
// time (a larger subtree alone), and calls use(subtree, records) for each, in order, while its
// bytes are held.
void readSubtrees(const ByteSource& source, const std::vector<SubtreeRead>& subtrees,
                  const std::function<void(const SubtreeRead&, const SubtreeRecords&)>& use,
                  std::size_t batchBytes = std::size_t{16} << 20);

}  // namespace tavok
