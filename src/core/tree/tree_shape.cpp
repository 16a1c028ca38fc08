/*
 * Sizes the square canvas by growing one pixel block by whole factors, and refuses trees whose
 * counts would not fit in 32 bits.
 */
#include "tree/tree_shape.hpp"

#include "platform/errors.hpp"

namespace tavok {

namespace {
constexpr std::uint64_t kLimit32 = std::uint64_t{1} << 32;
}

std::uint32_t canvasSide(std::uint64_t largestDimension, std::uint64_t channels, std::uint32_t pixelsPerBlock,
                         std::uint32_t blocksPerBlock) {
    std::uint64_t side = pixelsPerBlock;
    // An image that fits in one pixel block skips the checks on blocksPerBlock, which may then be
    // 0 or 1.
    if (side < largestDimension) {
        if (blocksPerBlock < 2)
            throw InvalidParameters(
                "Blocks per block must be at least 2 when the image is larger than pixels per block");
        const std::uint64_t childCount = std::uint64_t{blocksPerBlock} * blocksPerBlock;
        if (childCount >= kLimit32) throw InvalidParameters("Blocks per block squared must be below 2^32");
        // With 16 pixels per block, 2 blocks per block and a largest dimension of 100, side goes
        // 16, 32, 64, 128.
        while (side < largestDimension) {
            side *= blocksPerBlock;
            // side was below 2^32 and the factor is below 2^16, so the 64-bit product cannot wrap
            // before this test.
            if (side >= kLimit32) throw InvalidParameters("The tree's side would exceed 4294967295 pixels");
        }
    }
    if (!pixelBlockFits(channels, pixelsPerBlock))
        throw InvalidParameters("Channels times pixels per block squared must be below 2^32");
    return static_cast<std::uint32_t>(side);
}

bool pixelBlockFits(std::uint64_t channels, std::uint32_t pixelsPerBlock) {
    const std::uint64_t pixelCount = std::uint64_t{pixelsPerBlock} * pixelsPerBlock;
    // Both factors stay below 2^32 before they are multiplied, so the product cannot wrap.
    return channels < kLimit32 && (channels == 0 || (pixelCount < kLimit32 && channels * pixelCount < kLimit32));
}

}  // namespace tavok
