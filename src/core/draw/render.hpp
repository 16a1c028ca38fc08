// Rendering a block tree into a dense, C-ordered (resolution, resolution, channels) buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/block_image.hpp"

namespace tavok {

// Bytes of the rendered square; throws std::overflow_error when that does not fit a size_t.
std::size_t renderedSize(const BlockImage& root);

// Every byte of out is written exactly once, by the leaf that covers it; an empty block's
// square becomes zeros. outSize must equal renderedSize(root) (std::length_error otherwise).
// Large outputs are drawn by up to `threads` threads (0: every CPU the process may run on),
// each drawing whole subtrees; the bytes are the same whatever the count.
void render(const BlockImage& root, std::uint8_t* out, std::size_t outSize, unsigned threads = 0);

// How render draws outputs too large for the caches: subtrees of up to tileBytes are drawn
// whole into strips of up to stripBytes, which are then streamed out.
struct StripBudget {
    std::size_t tileBytes;
    std::size_t stripBytes;
};
inline constexpr StripBudget kStripBudget{std::size_t{16} << 10, std::size_t{256} << 10};
// render draws outputs of at least this many bytes in strips; smaller ones stay in the caches
// anyway, and a caller reading one at once finds it there.
inline constexpr std::size_t kStreamedOutputBytes = std::size_t{32} << 20;

// Draws as render does, strip by strip under the budget, whatever the output's size; the
// same bytes come out.
void renderInStrips(const BlockImage& root, std::uint8_t* out, std::size_t outSize, const StripBudget& budget,
                    unsigned threads = 0);

// Outputs below this many bytes are drawn on the calling thread: starting threads would cost
// more than they save.
inline constexpr std::size_t kParallelRenderBytes = std::size_t{1} << 20;
// Subtrees per thread when an output drawn in place is shared out.
inline constexpr std::size_t kPiecesPerThread = 8;

}  // namespace tavok
