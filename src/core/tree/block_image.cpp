/*
 * Builds block trees that own their memory and sizes the bytes a leaf holds. An all-zero tree is
 * made from the leaf upwards, sharing one children array per level, and a single leaf can be
 * copied out into a tree of its own. In both cases the records are plain pointers into a
 * TreeMemory, which the returned BlockTree keeps alive.
 */
#include "tree/block_image.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "platform/errors.hpp"
#include "tree/tree_shape.hpp"

namespace tavok {

std::size_t BlockImage::byteCount() const noexcept {
    switch (kind()) {
        case NodeKind::Constant: return channels;
        // The first factor is widened so that the whole product is computed in size_t: 3 channels
        // at 8 pixels per block give 192 bytes.
        case NodeKind::Pixel: return std::size_t{channels} * pixelsPerBlock * pixelsPerBlock;
        default: return 0;
    }
}

BlockTree BlockImage::zeros(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                            std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock) {
    // Zero pixels per block would make kind() report a constant block, and a resolution starting
    // at 0 could never grow by multiplication.
    if (pixelsPerBlock == 0) throw InvalidParameters("Pixels per block is zero");
    const std::uint32_t side = canvasSide(std::max(width, height), channels, pixelsPerBlock, blocksPerBlock);

    // Every node of one level is alike, so one zero buffer and one children array per level
    // serve the whole tree. calloc leaves large buffers as untouched zero pages.
    auto memory = std::make_shared<TreeMemory>();
    const std::size_t byteCount = std::size_t{channels} * pixelsPerBlock * pixelsPerBlock;
    // At least one byte, as calloc(0) may return null, which would look like a failed allocation.
    void* zeroBytes = std::calloc(std::max<std::size_t>(byteCount, 1), 1);
    if (!zeroBytes) throw std::bad_alloc();
    // From here the tree's memory frees the buffer, even if a later step throws.
    memory->keep(std::shared_ptr<void>(zeroBytes, std::free));

    BlockImage node = pixelBlock(channels, pixelsPerBlock, blocksPerBlock, static_cast<std::uint8_t*>(zeroBytes));
    const std::size_t childCount = std::size_t{blocksPerBlock} * blocksPerBlock;
    // With 8 pixels per block, 2 blocks per block and side 32, this makes levels 16 and 32: 8
    // records in place of the 4 + 16 of an unshared tree. blocksPerBlock must be at least 2
    // whenever side exceeds pixelsPerBlock, or the loop would not end.
    for (std::uint32_t resolution = pixelsPerBlock; resolution < side;) {
        resolution *= blocksPerBlock;
        auto* level = static_cast<BlockImage*>(memory->addRun(childCount * sizeof(BlockImage)));
        // Each slot copies the node of the level below, so all siblings point to the same children
        // or pixels.
        std::uninitialized_fill_n(level, childCount, node);
        node = internalBlock(resolution, channels, pixelsPerBlock, blocksPerBlock, level);
    }
    return BlockTree(node, std::move(memory));
}

BlockTree BlockTree::ownLeaf(const BlockImage& leaf) {
    auto memory = std::make_shared<TreeMemory>();
    // An empty leaf has no bytes to copy and keeps its null pointer, which is what marks it as
    // empty.
    if (leaf.kind() == NodeKind::Empty) return BlockTree(leaf, std::move(memory));
    // Never a null pointer, even for no bytes: a pixel block without one reads as empty.
    const std::size_t bytes = leaf.byteCount();
    auto* copy = static_cast<std::uint8_t*>(memory->addRun(std::max<std::size_t>(bytes, 1)));
    std::copy_n(leaf.getPixels(), bytes, copy);
    const BlockImage owned =
        leaf.kind() == NodeKind::Constant
            ? constantBlock(leaf.getResolution(), leaf.getChannels(), leaf.getBlocksPerBlock(), copy)
            : pixelBlock(leaf.getChannels(), leaf.getPixelsPerBlock(), leaf.getBlocksPerBlock(), copy);
    return BlockTree(owned, std::move(memory));
}

}  // namespace tavok
