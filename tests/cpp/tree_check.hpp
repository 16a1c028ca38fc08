// Independent checks of any block tree, shared by the C++ tests and the fuzz targets. Each
// returns an empty string when the tree is sound, otherwise a description of the first fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "draw/render.hpp"
#include "tree/block_image.hpp"

namespace tavok::testing {

// A reader may hand back empty blocks; zeros and the construction never make one.
enum class TreeSource { Built, Decoded };

// Same channels and blocksPerBlock everywhere, one pixelsPerBlock for every node that is not a
// constant block, children of exactly a blocksPerBlock-th of their parent's side, pixel blocks
// of side pixelsPerBlock, constant blocks with their colour, and leaves that tile the root.
std::string treeFault(const BlockImage& root, TreeSource source);

// The rendered square computed one byte at a time from the tree alone; empty blocks give zeros.
// Only for trees without a treeFault.
std::vector<std::uint8_t> referenceRender(const BlockImage& root);

// Strips of a few pixels, so that small trees are drawn through every path of the strips.
inline constexpr StripBudget kTinyStripBudget{48, 512};

// Renders twice into buffers of exactly the rendered size, filled beforehand with different
// bytes, once in place and once in strips under kTinyStripBudget, and compares both with
// referenceRender: any byte left unwritten or wrong is a fault.
std::string renderFault(const BlockImage& root);

// The encoded tree must decode into a sound tree that encodes to the same bytes.
std::string roundTripFault(const BlockImage& root);

// Calls visit(child, row, column) for each child of an internal block whose square starts at
// (row, column), in row-major order, with the position of the child's square.
template <class Visit>
void forEachChild(const BlockImage& node, std::uint64_t row, std::uint64_t column, Visit visit) {
    const std::uint32_t perSide = node.getBlocksPerBlock();
    const std::uint64_t childSide = node.getResolution() / perSide;
    const BlockImage* child = node.getChildren();
    for (std::uint32_t i = 0; i < perSide; ++i)
        for (std::uint32_t j = 0; j < perSide; ++j, ++child) visit(*child, row + i * childSide, column + j * childSide);
}

// Decodes a copy of bytes held in a buffer of exactly their size.
BlockTree decodeBytes(const std::vector<std::uint8_t>& bytes);

}  // namespace tavok::testing
