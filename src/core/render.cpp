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

// Renders trees whose pixel blocks are mostly Side x Side pixels of Channels bytes: those are
// copied with the sizes fixed, each row a few plain moves. Side 0 fixes nothing.
template <std::size_t Side, std::size_t Channels>
class Renderer {
public:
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
    static void renderPixelBlock(const BlockImage& node, std::uint8_t* topLeft, std::size_t rowBytes) {
        if (Side == 0 || node.getPixelsPerBlock() != Side || node.getChannels() != Channels) {
            copyPixelBlock(node, topLeft, rowBytes);
            return;
        }
        const std::uint8_t* source = node.getPixels().get();
        for (std::size_t y = 0; y < Side; ++y, source += Side * Channels, topLeft += rowBytes)
            std::memcpy(topLeft, source, Side * Channels);
    }
};

template <std::size_t Channels>
void renderWithChannels(const BlockImage& root, std::uint8_t* out, std::size_t rowBytes) {
    switch (root.getPixelsPerBlock()) {
        case 4: return Renderer<4, Channels>().renderNode(root, out, rowBytes);
        case 8: return Renderer<8, Channels>().renderNode(root, out, rowBytes);
        default: return Renderer<0, 0>().renderNode(root, out, rowBytes);
    }
}

// Picks the renderer for the root's pixel block shape, the shape of nearly all of them.
void renderTree(const BlockImage& root, std::uint8_t* out, std::size_t rowBytes) {
    switch (root.getChannels()) {
        case 1: return renderWithChannels<1>(root, out, rowBytes);
        case 2: return renderWithChannels<2>(root, out, rowBytes);
        case 3: return renderWithChannels<3>(root, out, rowBytes);
        case 4: return renderWithChannels<4>(root, out, rowBytes);
        default: return Renderer<0, 0>().renderNode(root, out, rowBytes);
    }
}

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
    renderTree(root, out, std::size_t{root.getResolution()} * root.getChannels());
}

}  // namespace tavok
