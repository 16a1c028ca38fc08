// Making the nodes of one thread's part of a tree. Records and bytes come from the thread's
// own pools, so threads building side by side never share an allocator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tree/block_image.hpp"
#include "tree/chunk_pool.hpp"

namespace tavok {

// The average colour of a square of this side from its channel sums. The margin's pixels are
// black: they add nothing to the sums but count in the area.
inline void averageColour(const std::uint64_t* sums, std::uint32_t side, std::size_t channels, std::uint8_t* colour) {
    const std::uint64_t area = std::uint64_t{side} * side;
    for (std::size_t k = 0; k < channels; ++k) colour[k] = static_cast<std::uint8_t>(sums[k] / area);
}

class NodeMaker {
public:
    NodeMaker(std::uint32_t channels, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
              std::size_t depthCount)
        : channels_(channels),
          pixelsPerBlock_(pixelsPerBlock),
          blocksPerBlock_(blocksPerBlock),
          childCount_(std::size_t{blocksPerBlock} * blocksPerBlock),
          pixelBlockBytes_(std::size_t{pixelsPerBlock} * pixelsPerBlock * channels),
          memory_(std::make_shared<TreeMemory>()),
          bytes_(*memory_, 256) {
        for (std::size_t d = 0; d < depthCount; ++d)
            records_.emplace_back(*memory_, std::max<std::size_t>(16, childCount_));
    }

    // The memory that every node made so far lives in.
    const std::shared_ptr<TreeMemory>& memory() const noexcept { return memory_; }
    // The tree whose root is root, made here.
    BlockTree tree(const BlockImage& root) const {
        return root.kind() == NodeKind::Internal ? BlockTree(root, memory_) : BlockTree::ownLeaf(root);
    }

    // The children array of a node at depth; valid until the next call for that depth.
    BlockImage* reserveChildren(std::size_t depth) { return records_[depth].reserve(childCount_); }
    BlockImage internalBlock(std::uint32_t side, std::size_t depth) {
        return BlockImage::internalBlock(side, channels_, pixelsPerBlock_, blocksPerBlock_,
                                         records_[depth].commit(childCount_));
    }

    // Room for a pixel block's bytes; valid until the next call.
    std::uint8_t* reservePixels() { return bytes_.reserve(pixelBlockBytes_); }
    BlockImage pixelBlock() {
        return BlockImage::pixelBlock(channels_, pixelsPerBlock_, blocksPerBlock_, bytes_.commit(pixelBlockBytes_));
    }

    BlockImage constantBlock(const std::uint64_t* sums, std::uint32_t side) {
        std::uint8_t* colour = bytes_.allocate(channels_);
        averageColour(sums, side, channels_, colour);
        return BlockImage::constantBlock(side, channels_, blocksPerBlock_, colour);
    }

    // All margin: black, and every such block this maker makes shares one colour buffer.
    BlockImage marginBlock(std::uint32_t side) {
        if (!black_) {
            black_ = bytes_.allocate(channels_);
            std::fill(black_, black_ + channels_, 0);
        }
        return BlockImage::constantBlock(side, channels_, blocksPerBlock_, black_);
    }

private:
    const std::uint32_t channels_;
    const std::uint32_t pixelsPerBlock_;
    const std::uint32_t blocksPerBlock_;
    const std::size_t childCount_;
    const std::size_t pixelBlockBytes_;
    std::shared_ptr<TreeMemory> memory_;
    std::vector<ChunkPool<BlockImage>> records_;  // records_[d] holds the children of depth-d nodes
    ChunkPool<std::uint8_t> bytes_;
    std::uint8_t* black_ = nullptr;
};

}  // namespace tavok
