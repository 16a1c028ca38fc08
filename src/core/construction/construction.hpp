// Building a block tree from a pixel image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/block_image.hpp"
#include "tree/image_view.hpp"
#include "tree/source_image.hpp"

namespace tavok {

extern const char* const kNotAnImage;

// The image sits centred on a square canvas of black margin (odd margins put the extra row at
// the bottom and the extra column at the right). A region that splits becomes blocksPerBlock x
// blocksPerBlock children, down to pixelsPerBlock-sized pixel blocks; any other region becomes
// one block of its average colour. Under SplitMode::Spread a region splits when its
// intensities spread by more than colorThreshold; under SplitMode::Exact when any two of its
// pixels differ in any channel (the threshold, still checked, plays no part), so that the
// tree renders back the canvas exactly.
// Throws InvalidParameters, before allocating anything, for parameters that make no tree.
// Large images are built by up to `threads` threads (0: every CPU the process may run on);
// the tree is the same whatever the count.
// The canvas side of an image of this shape under these parameters, after the checks that
// buildFromImage makes: InvalidParameters for parameters that make no tree.
std::uint32_t checkedCanvasSide(std::size_t rows, std::size_t columns, std::size_t channels,
                                std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock, float colorThreshold);

BlockTree buildFromImage(const ImageView& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                         float colorThreshold, unsigned threads = 0, SplitMode mode = SplitMode::Spread);

}  // namespace tavok
