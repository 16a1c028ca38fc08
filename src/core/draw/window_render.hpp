// Rendering one window of a tree's canvas, touching only the leaves that overlap it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/block_image.hpp"
#include "tree/canvas_window.hpp"

namespace tavok {

// Bytes of the window rendered as a C-ordered (rows, columns, channels) array; throws
// std::overflow_error when that does not fit a size_t.
std::size_t windowBytes(const BlockImage& root, const CanvasWindow& window);

// Writes every byte of out, a C-ordered (rows, columns, channels) buffer of outSize bytes
// (std::length_error unless outSize equals windowBytes), with the pixels of the window; an
// empty block's pixels become zeros. The window must lie within the canvas.
void renderWindow(const BlockImage& root, const CanvasWindow& window, std::uint8_t* out, std::size_t outSize);

}  // namespace tavok
