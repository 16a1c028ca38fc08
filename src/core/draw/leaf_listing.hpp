// The leaves that overlap a window, as columns of numbers for NumPy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/block_image.hpp"
#include "tree/canvas_window.hpp"

namespace tavok {

// The block file's tag of a leaf: 'B' pixel block, 'C' constant block, 'E' empty block.
std::uint8_t leafTag(const BlockImage& leaf) noexcept;

std::size_t countLeavesIn(const BlockImage& root, const CanvasWindow& window);

// Arrays of countLeavesIn(root, window) entries each, filled in the tree's order with each
// leaf's tag and the canvas row, column and side of its whole square.
struct LeafColumns {
    std::uint8_t* kind;
    std::int64_t* row;
    std::int64_t* column;
    std::int64_t* side;
};

void listLeavesIn(const BlockImage& root, const CanvasWindow& window, const LeafColumns& out);

}  // namespace tavok
