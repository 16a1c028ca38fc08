#include "tree/block_image.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/errors.hpp"
#include "tree/tree_shape.hpp"

namespace tavok {

std::size_t BlockImage::byteCount() const noexcept {
    switch (kind()) {
        case NodeKind::Constant: return channels;
        case NodeKind::Pixel: return std::size_t{channels} * pixelsPerBlock * pixelsPerBlock;
        default: return 0;
    }
}

BlockImage BlockImage::zeros(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                             std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock) {
    if (pixelsPerBlock == 0) throw InvalidParameters("Pixels per block is zero");
    const std::uint32_t side = canvasSide(std::max(width, height), channels, pixelsPerBlock, blocksPerBlock);

    // Every node of one level is alike, so one zero buffer and one children array per level
    // serve the whole tree. calloc leaves large buffers as untouched zero pages.
    const std::size_t byteCount = std::size_t{channels} * pixelsPerBlock * pixelsPerBlock;
    void* zeroBytes = std::calloc(std::max<std::size_t>(byteCount, 1), 1);
    if (!zeroBytes) throw std::bad_alloc();
    std::shared_ptr<std::uint8_t[]> buffer(static_cast<std::uint8_t*>(zeroBytes), std::free);

    BlockImage node = pixelBlock(channels, pixelsPerBlock, blocksPerBlock, std::move(buffer));
    const std::size_t childCount = std::size_t{blocksPerBlock} * blocksPerBlock;
    for (std::uint32_t resolution = pixelsPerBlock; resolution < side;) {
        resolution *= blocksPerBlock;
        std::shared_ptr<BlockImage[]> level(new BlockImage[childCount]);
        std::fill(level.get(), level.get() + childCount, node);
        node = internalBlock(resolution, channels, pixelsPerBlock, blocksPerBlock, std::move(level));
    }
    return node;
}

}  // namespace tavok
