// The block tree: one record type serves as root, internal block and leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace tavok {

// Tested in this order: a record with children is internal whatever its other fields say.
enum class NodeKind { Internal, Constant, Pixel, Empty };

class BlockImage {
public:
    // A default record is a placeholder slot in a children array, never a finished node.
    BlockImage() = default;

    // The all-zero tree whose square holds a width x height image.
    static BlockImage zeros(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                            std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock);

    // Builders call these once per node: they stay inline.
    static BlockImage internalBlock(std::uint32_t resolution, std::uint32_t channels, std::uint32_t pixelsPerBlock,
                                    std::uint32_t blocksPerBlock, std::shared_ptr<BlockImage[]> children) noexcept {
        return BlockImage(resolution, channels, pixelsPerBlock, blocksPerBlock, std::move(children), nullptr);
    }
    static BlockImage constantBlock(std::uint32_t resolution, std::uint32_t channels, std::uint32_t blocksPerBlock,
                                    std::shared_ptr<std::uint8_t[]> colour) noexcept {
        return BlockImage(resolution, channels, 0, blocksPerBlock, nullptr, std::move(colour));
    }
    // A pixel block's side is its pixelsPerBlock.
    static BlockImage pixelBlock(std::uint32_t channels, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                                 std::shared_ptr<std::uint8_t[]> pixels) noexcept {
        return BlockImage(pixelsPerBlock, channels, pixelsPerBlock, blocksPerBlock, nullptr, std::move(pixels));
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
    const std::shared_ptr<BlockImage[]>& getChildren() const noexcept { return children; }
    const std::shared_ptr<std::uint8_t[]>& getPixels() const noexcept { return pixels; }

    // Number of records in an internal block's children array.
    std::size_t childCount() const noexcept { return children ? std::size_t{blocksPerBlock} * blocksPerBlock : 0; }
    // Bytes held by a leaf: its colour, its pixels, or nothing.
    std::size_t byteCount() const noexcept;

private:
    BlockImage(std::uint32_t resolution, std::uint32_t channels, std::uint32_t pixelsPerBlock,
               std::uint32_t blocksPerBlock, std::shared_ptr<BlockImage[]> children,
               std::shared_ptr<std::uint8_t[]> pixels) noexcept
        : resolution(resolution),
          channels(channels),
          pixelsPerBlock(pixelsPerBlock),
          blocksPerBlock(blocksPerBlock),
          children(std::move(children)),
          pixels(std::move(pixels)) {}

    // Declaration order matters: destruction releases pixels first, then children.
    std::uint32_t resolution = 0;
    std::uint32_t channels = 0;
    std::uint32_t pixelsPerBlock = 0;
    std::uint32_t blocksPerBlock = 0;
    std::shared_ptr<BlockImage[]> children;
    std::shared_ptr<std::uint8_t[]> pixels;
};

}  // namespace tavok
