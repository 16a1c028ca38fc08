// Independent checks of the window functions of the core (window rendering, leaf listing,
// squared error) and of the tree statistics, shared by the C++ tests and the fuzz targets.
// Each returns an empty string when all is well, otherwise what went wrong.
#pragma once

#include <cstdint>
#include <string>

#include "tree/block_image.hpp"
#include "tree/canvas_window.hpp"

namespace tavok::testing {

// Byte k of the canvas pixel (row, column), found by descending the tree; empty blocks give 0.
// Only for trees without a treeFault.
std::uint8_t canvasByte(const BlockImage& root, std::uint64_t row, std::uint64_t column, std::uint32_t channel);

// Compares renderWindow, listLeavesIn and squaredError over the window with canvasByte, pixel
// by pixel: keep the window small, whatever the tree's size.
std::string windowFault(const BlockImage& root, const CanvasWindow& window);

// The statistics must count one tag per node and the leaves' bytes: exactly the encoded size.
std::string statisticsFault(const BlockImage& root);

}  // namespace tavok::testing
