// The block tree: one record type serves as root, internal block and leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "tree/tree_memory.hpp"

namespace tavok {

class BlockTree;

// Tested in this order: a record with children is internal whatever its other fields say.
enum class NodeKind { Internal, Constant, Pixel, Empty };

// A record points into memory that its tree owns (tree_memory.hpp), so records copy and drop
// without counting references: a tree is freed a run at a time, never a record at a time.
class BlockImage {
public:
    // A default record is a placeholder slot in a children array, never a finished node.
    BlockImage() = default;
    BlockImage(const BlockImage&) = default;
    BlockImage& operator=(const BlockImage&) = default;
    // A record copied out of a tree would outlive the memory it points into: keep the tree.
    BlockImage(const BlockTree&) = delete;
    BlockImage& operator=(const BlockTree&) = delete;

    // The all-zero tree whose square holds a width x height image.
    static BlockTree zeros(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                           std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock);

    // Builders call these once per node: they stay inline.
    static BlockImage internalBlock(std::uint32_t resolution, std::uint32_t channels, std::uint32_t pixelsPerBlock,
                                    std::uint32_t blocksPerBlock, const BlockImage* children) noexcept {
        return BlockImage(resolution, channels, pixelsPerBlock, blocksPerBlock, children, nullptr);
    }
    static BlockImage constantBlock(std::uint32_t resolution, std::uint32_t channels, std::uint32_t blocksPerBlock,
                                    const std::uint8_t* colour) noexcept {
        return BlockImage(resolution, channels, 0, blocksPerBlock, nullptr, colour);
    }
    // A pixel block's side is its pixelsPerBlock.
    static BlockImage pixelBlock(std::uint32_t channels, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                                 const std::uint8_t* pixels) noexcept {
        return BlockImage(pixelsPerBlock, channels, pixelsPerBlock, blocksPerBlock, nullptr, pixels);
    }
    static BlockImage emptyBlock(std::uint32_t resolution, std::uint32_t channels, std::uint32_t pixelsPerBlock,
                                 std::uint32_t blocksPerBlock) noexcept {
        return BlockImage(resolution, channels, pixelsPerBlock, blocksPerBlock, nullptr, nullptr);
    }

    NodeKind kind() const noexcept {
        if (children) return NodeKind::Internal;
        if (pixelsPerBlock == 0) return NodeKind::Constant;
        if (pixels) return NodeKind::Pixel;
        return NodeKind::Empty;
    }

    std::uint32_t getResolution() const noexcept { return resolution; }
    std::uint32_t getChannels() const noexcept { return channels; }
    std::uint32_t getPixelsPerBlock() const noexcept { return pixelsPerBlock; }
    std::uint32_t getBlocksPerBlock() const noexcept { return blocksPerBlock; }
    const BlockImage* getChildren() const noexcept { return children; }
    const std::uint8_t* getPixels() const noexcept { return pixels; }

    // Number of records in an internal block's children array.
    std::size_t childCount() const noexcept { return children ? std::size_t{blocksPerBlock} * blocksPerBlock : 0; }
    // Bytes held by a leaf: its colour, its pixels, or nothing.
    std::size_t byteCount() const noexcept;

private:
    BlockImage(std::uint32_t resolution, std::uint32_t channels, std::uint32_t pixelsPerBlock,
               std::uint32_t blocksPerBlock, const BlockImage* children, const std::uint8_t* pixels) noexcept
        : resolution(resolution),
          channels(channels),
          pixelsPerBlock(pixelsPerBlock),
          blocksPerBlock(blocksPerBlock),
          children(children),
          pixels(pixels) {}

    std::uint32_t resolution = 0;
    std::uint32_t channels = 0;
    std::uint32_t pixelsPerBlock = 0;
    std::uint32_t blocksPerBlock = 0;
    const BlockImage* children = nullptr;
    const std::uint8_t* pixels = nullptr;
};

// A whole tree: its root and the memory every record below it points into. Copies share that
// memory, which lives while any copy does.
class BlockTree : public BlockImage {
public:
    BlockTree() = default;
    BlockTree(const BlockImage& root, std::shared_ptr<const TreeMemory> memory) noexcept
        : BlockImage(root), memory_(std::move(memory)) {}

    // A leaf alone, its bytes copied into memory of its own: a root that ends up one block
    // does not keep the records that were built below it and thrown away.
    static BlockTree ownLeaf(const BlockImage& leaf);

    const std::shared_ptr<const TreeMemory>& memory() const noexcept { return memory_; }

private:
    std::shared_ptr<const TreeMemory> memory_;
};

}  // namespace tavok
