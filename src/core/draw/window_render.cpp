#include "draw/window_render.hpp"

#include <cstring>
#include <stdexcept>

#include "draw/render.hpp"
#include "platform/checked_arithmetic.hpp"
#include "platform/small_copy.hpp"

namespace tavok {

namespace {

// Fills rows x columns pixels with one colour of channels bytes.
void fillPatch(std::uint8_t* topLeft, std::size_t rows, std::size_t columns, std::size_t channels,
               const std::uint8_t* colour, std::size_t rowBytes) {
    const std::size_t patchRowBytes = columns * channels;
    if (patchRowBytes == 0) return;
    if (colour == nullptr) {
        for (std::size_t y = 0; y < rows; ++y) std::memset(topLeft + y * rowBytes, 0, patchRowBytes);
        return;
    }
    // Lay one pixel, then double the filled run until the row is full; the other rows copy it.
    std::memcpy(topLeft, colour, channels);
    for (std::size_t filled = channels; filled < patchRowBytes; filled *= 2)
        std::memcpy(topLeft + filled, topLeft, std::min(filled, patchRowBytes - filled));
    for (std::size_t y = 1; y < rows; ++y) std::memcpy(topLeft + y * rowBytes, topLeft, patchRowBytes);
}

}  // namespace

std::size_t windowBytes(const BlockImage& root, const CanvasWindow& window) {
    std::size_t pixels = 0;
    std::size_t bytes = 0;
    if (multiplyOverflows(std::size_t{window.rows}, std::size_t{window.columns}, &pixels) ||
        multiplyOverflows(pixels, std::size_t{root.getChannels()}, &bytes))
        throw std::overflow_error("The rendered window would not fit in memory");
    return bytes;
}

void renderWindow(const BlockImage& root, const CanvasWindow& window, std::uint8_t* out, std::size_t outSize) {
    if (outSize != windowBytes(root, window)) throw std::length_error("Window buffer has the wrong size");
    if (outSize == 0) return;
    // The whole canvas is the renderer's own job, with its paths for large outputs.
    if (window.top == 0 && window.left == 0 && window.rows == root.getResolution() &&
        window.columns == root.getResolution())
        return render(root, out, outSize);
    const std::size_t channels = root.getChannels();
    const std::size_t rowBytes = std::size_t{window.columns} * channels;
    forEachLeafIn(root, window, [&](const LeafPatch& patch) {
        std::uint8_t* topLeft = out + patch.windowRow * rowBytes + std::size_t{patch.windowColumn} * channels;
        switch (patch.leaf.kind()) {
            case NodeKind::Pixel: {
                const std::size_t blockRowBytes = std::size_t{patch.leaf.getPixelsPerBlock()} * channels;
                const std::uint8_t* source = patch.leaf.getPixels().get() + patch.firstRow * blockRowBytes +
                                             std::size_t{patch.firstColumn} * channels;
                const std::size_t patchRowBytes = std::size_t{patch.columns} * channels;
                for (std::size_t y = 0; y < patch.rows; ++y, source += blockRowBytes, topLeft += rowBytes)
                    copyBytes(topLeft, source, patchRowBytes);
                return;
            }
            case NodeKind::Constant:
                fillPatch(topLeft, patch.rows, patch.columns, channels, patch.leaf.getPixels().get(), rowBytes);
                return;
            default: fillPatch(topLeft, patch.rows, patch.columns, channels, nullptr, rowBytes); return;
        }
    });
}

}  // namespace tavok
