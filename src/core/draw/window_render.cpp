/*
 * Draws the part of a tree's canvas that a window covers into a packed buffer. renderWindow first
 * checks the buffer size against windowBytes, hands a window of the full canvas to render, and
 * otherwise copies or fills one patch for each leaf that overlaps the window.
 */
#include "draw/window_render.hpp"

#include <stdexcept>

#include "draw/patch_drawing.hpp"
#include "draw/render.hpp"
#include "platform/checked_arithmetic.hpp"

namespace tavok {

std::size_t windowBytes(const BlockImage& root, const CanvasWindow& window) {
    std::size_t pixels = 0;
    std::size_t bytes = 0;
    // The second product is tried only if the first fits, so pixels is valid when it is read.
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
        // With 100 columns and 3 channels a row is 300 bytes, so a patch at window row 2, column 5
        // starts at 2 x 300 + 5 x 3 = 615.
        const PatchTarget target{out + patch.windowRow * rowBytes + std::size_t{patch.windowColumn} * channels,
                                 rowBytes, channels};
        switch (patch.leaf.kind()) {
            case NodeKind::Pixel: {
                // Source rows lie a whole block row apart, even when the window takes only some of
                // the columns.
                const std::size_t blockRowBytes = std::size_t{patch.leaf.getPixelsPerBlock()} * channels;
                copyPatch(
                    target, patch.rows, patch.columns,
                    patch.leaf.getPixels() + patch.firstRow * blockRowBytes + std::size_t{patch.firstColumn} * channels,
                    blockRowBytes);
                return;
            }
            case NodeKind::Constant: fillPatch(target, patch.rows, patch.columns, patch.leaf.getPixels()); return;
            default: fillPatch(target, patch.rows, patch.columns, nullptr); return;
        }
    });
}

}  // namespace tavok
