// What a tree holds, counted from the tree alone: nothing is rendered or encoded.
#pragma once

#include "tree/block_image.hpp"
#include "tree/tree_counts.hpp"

namespace tavok {

TreeStatistics treeStatistics(const BlockImage& root);

}  // namespace tavok
