// Two indexes of a block file compared field by field, for the tests and the fuzzers: the
// index made from a compressed file's summaries against the pass over its plain records.
#pragma once

#include <string>

#include "file/block_index.hpp"

namespace tavok::testing {

// The first field in which the indexes differ, empty when they are the same in every field
// and in the memory they take.
std::string indexDifference(const BlockIndex& a, const BlockIndex& b);

}  // namespace tavok::testing
