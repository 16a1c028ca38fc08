#include "render.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "small_copy.hpp"

namespace tavok {

namespace {

// Writes side x side pixels that all have the colour of the first channels bytes of colour.
void fillSquare(std::uint8_t* topLeft, std::size_t side, std::size_t channels, const std::uint8_t* colour,
                std::size_t rowBytes) {
    const std::size_t squareRowBytes = side * channels;
    if (squareRowBytes == 0) return;
    if (channels == 1) {
        std::memset(topLeft, colour[0], side);
    } else {
        // Lay one pixel, then double the filled run until the row is full.
        std::memcpy(topLeft, colour, channels);
        for (std::size_t filled = channels; filled < squareRowBytes; filled *= 2)
            std::memcpy(topLeft + filled, topLeft, std::min(filled, squareRowBytes - filled));
    }
    for (std::size_t y = 1; y < side; ++y) std::memcpy(topLeft + y * rowBytes, topLeft, squareRowBytes);
}

void copyPixelBlock(const BlockImage& node, std::uint8_t* topLeft, std::size_t rowBytes) {
    const std::size_t blockRowBytes = std::size_t{node.getPixelsPerBlock()} * node.getChannels();
    const std::uint8_t* source = node.getPixels().get();
    for (std::size_t y = 0; y < node.getPixelsPerBlock(); ++y, source += blockRowBytes, topLeft += rowBytes)
        copyBytes(topLeft, source, blockRowBytes);
}

// Copies a pixel block of Side rows of Side * Channels bytes: with the sizes fixed, each row is
// a few plain moves.
template <std::size_t Side, std::size_t Channels>
void copyPixelBlockOf(const std::uint8_t* source, std::uint8_t* topLeft, std::size_t rowBytes) {
    for (std::size_t y = 0; y < Side; ++y, source += Side * Channels, topLeft += rowBytes)
        std::memcpy(topLeft, source, Side * Channels);
}

using PixelBlockCopy = void (*)(const std::uint8_t* source, std::uint8_t* topLeft, std::size_t rowBytes);

template <std::size_t Channels>
PixelBlockCopy pixelBlockCopyOf(std::size_t side) {
    switch (side) {
        case 4: return copyPixelBlockOf<4, Channels>;
        case 8: return copyPixelBlockOf<8, Channels>;
        default: return nullptr;
    }
}

// The copy for the common pixel block shapes, or null.
PixelBlockCopy pixelBlockCopyFor(std::size_t side, std::size_t channels) {
    switch (channels) {
        case 1: return pixelBlockCopyOf<1>(side);
        case 2: return pixelBlockCopyOf<2>(side);
        case 3: return pixelBlockCopyOf<3>(side);
        case 4: return pixelBlockCopyOf<4>(side);
        default: return nullptr;
    }
}

class Renderer {
public:
    // Pixel blocks of the root's shape, nearly all of them, are copied by a copy made for it.
    explicit Renderer(const BlockImage& root)
        : side_(root.getPixelsPerBlock()),
          channels_(root.getChannels()),
          copyPixels_(pixelBlockCopyFor(side_, channels_)) {}

    void renderNode(const BlockImage& node, std::uint8_t* topLeft, std::size_t rowBytes) {
        const std::size_t channels = node.getChannels();
        switch (node.kind()) {
            case NodeKind::Internal: {
                const std::size_t perSide = node.getBlocksPerBlock();
                const std::size_t childSide = node.getResolution() / perSide;
                const BlockImage* child = node.getChildren().get();
                for (std::size_t i = 0; i < perSide; ++i) {
                    std::uint8_t* rowStart = topLeft + i * childSide * rowBytes;
                    for (std::size_t j = 0; j < perSide; ++j, ++child) {
                        // Pixel blocks are most of the leaves: copied here, without a call.
                        if (child->kind() == NodeKind::Pixel)
                            renderPixelBlock(*child, rowStart + j * childSide * channels, rowBytes);
                        else
                            renderNode(*child, rowStart + j * childSide * channels, rowBytes);
                    }
                }
                return;
            }
            case NodeKind::Constant:
                fillSquare(topLeft, node.getResolution(), channels, node.getPixels().get(), rowBytes);
                return;
            case NodeKind::Pixel:
                renderPixelBlock(node, topLeft, rowBytes);
                return;
            case NodeKind::Empty: {
                const std::size_t squareRowBytes = std::size_t{node.getResolution()} * channels;
                for (std::size_t y = 0; y < node.getResolution(); ++y)
                    std::memset(topLeft + y * rowBytes, 0, squareRowBytes);
                return;
            }
        }
    }

private:
    void renderPixelBlock(const BlockImage& node, std::uint8_t* topLeft, std::size_t rowBytes) {
        if (copyPixels_ && node.getPixelsPerBlock() == side_ && node.getChannels() == channels_)
            copyPixels_(node.getPixels().get(), topLeft, rowBytes);
        else
            copyPixelBlock(node, topLeft, rowBytes);
    }

    const std::size_t side_;
    const std::size_t channels_;
    const PixelBlockCopy copyPixels_;
};

}  // namespace

std::size_t renderedSize(const BlockImage& root) {
    std::size_t pixels = 0;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(std::size_t{root.getResolution()}, std::size_t{root.getResolution()}, &pixels) ||
        __builtin_mul_overflow(pixels, std::size_t{root.getChannels()}, &bytes))
        throw std::overflow_error("The rendered image would not fit in memory");
    return bytes;
}

void render(const BlockImage& root, std::uint8_t* out, std::size_t outSize) {
    if (outSize != renderedSize(root)) throw std::length_error("Render buffer has the wrong size");
    // Without bytes to write there is nothing to walk; a tree of no channels may still claim
    // billions of rows.
    if (outSize == 0) return;
    Renderer(root).renderNode(root, out, std::size_t{root.getResolution()} * root.getChannels());
}

}  // namespace tavok
