/*
 * Sums squared differences per channel between a tree's leaves and an image placed over part of
 * its canvas. Both public functions go through leafError, which checks the image against the tree,
 * zeroes the totals and picks a sumLeaves instantiation by channel count. sumLeaves reduces each
 * leaf patch to a pointer and two step sizes, and RowError adds it row by row into the shared
 * 64-bit totals. The checks must come first, since the loops test no bounds.
 */
#include "draw/squared_error.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

#include "platform/errors.hpp"

namespace tavok {

namespace {

// 32-bit partial sums vectorise well; a run of this many pixels cannot overflow one
// (2^15 x 255^2 < 2^32).
constexpr std::size_t kRunPixels = std::size_t{1} << 15;

// Adds the squared differences of count pixels: the image's from image through its strides,
// the tree's from leaf, leafStep bytes apart (0 for a constant block's one colour). Channels
// is fixed for the usual counts, so that the packed case compiles to constant strides; 0
// leaves the count to the run time.
template <std::size_t Channels>
struct RowError {
    // Read only when Channels is 0.
    std::size_t channels;

    void add(const std::uint8_t* image, std::ptrdiff_t columnStride, std::ptrdiff_t channelStride,
             const std::uint8_t* leaf, std::size_t leafStep, std::size_t count, std::uint64_t* sums) const {
        if constexpr (Channels != 0) {
            // Passing the strides as types lets one addRuns body serve both layouts. With three
            // channels, strides of 3 and 1 come here; a planar or mirrored image takes the
            // run-time strides below.
            if (columnStride == static_cast<std::ptrdiff_t>(Channels) && channelStride == 1)
                return addRuns(image, std::integral_constant<std::ptrdiff_t, static_cast<std::ptrdiff_t>(Channels)>{},
                               std::integral_constant<std::ptrdiff_t, 1>{}, leaf, leafStep, count, sums);
        }
        addRuns(image, columnStride, channelStride, leaf, leafStep, count, sums);
    }

private:
    template <class ColumnStride, class ChannelStride>
    void addRuns(const std::uint8_t* image, ColumnStride columnStride, ChannelStride channelStride,
                 const std::uint8_t* leaf, std::size_t leafStep, std::size_t count, std::uint64_t* sums) const {
        const std::size_t perPixel = Channels == 0 ? channels : Channels;
        // A row of 40000 pixels is summed as 0 to 32767 and then 32768 to 39999, with a fresh
        // partial for each run and channel.
        for (std::size_t start = 0; start < count; start += kRunPixels) {
            const std::size_t end = std::min(count, start + kRunPixels);
            for (std::size_t k = 0; k < perPixel; ++k) {
                // The casts keep the offsets signed, so a negative stride steps backwards through
                // the image.
                const std::uint8_t* imageChannel = image + static_cast<std::ptrdiff_t>(k) * channelStride;
                const std::uint8_t* leafChannel = leaf + k;
                std::uint32_t partial = 0;
                for (std::size_t x = start; x < end; ++x) {
                    // Subtracting as int keeps the sign: bytes 10 and 13 give -3, which adds 9.
                    // With a leafStep of 0 the same leaf byte is read for every x.
                    const int difference = int{imageChannel[static_cast<std::ptrdiff_t>(x) * columnStride]} -
                                           int{leafChannel[x * leafStep]};
                    partial += static_cast<std::uint32_t>(difference * difference);
                }
                sums[k] += partial;
            }
        }
    }
};

template <std::size_t Channels>
void sumLeaves(const BlockImage& root, const ImageView& image, const CanvasWindow& window, bool skipPixelBlocks,
               std::uint64_t* sums) {
    const RowError<Channels> rowError{image.channels};
    const std::size_t channels = image.channels;
    // An empty block renders as zeros.
    const std::vector<std::uint8_t> black(channels, 0);
    forEachLeafIn(root, window, [&](const LeafPatch& patch) {
        const std::uint8_t* leaf = nullptr;
        std::size_t leafStep = 0;
        std::size_t leafRowBytes = 0;
        switch (patch.leaf.kind()) {
            case NodeKind::Pixel:
                // Ends the lambda for this leaf only; the walk goes on to the next one.
                if (skipPixelBlocks) return;
                leafStep = channels;
                leafRowBytes = std::size_t{patch.leaf.getPixelsPerBlock()} * channels;
                // The window may cut a block, so reading starts inside it: with 8 pixels per block
                // and 3 channels a row is 24 bytes, and row 2, column 5 lies at 2 x 24 + 5 x 3 =
                // 63.
                leaf = patch.leaf.getPixels() + patch.firstRow * leafRowBytes + patch.firstColumn * leafStep;
                break;
            case NodeKind::Constant: leaf = patch.leaf.getPixels(); break;
            default: leaf = black.data(); break;
        }
        for (std::size_t y = 0; y < patch.rows; ++y, leaf += leafRowBytes)
            rowError.add(image.pixel(patch.windowRow + y, patch.windowColumn), image.columnStride, image.channelStride,
                         leaf, leafStep, patch.columns, sums);
    });
}

std::vector<std::uint64_t> leafError(const BlockImage& root, const ImageView& image, std::int64_t top,
                                     std::int64_t left, bool skipPixelBlocks) {
    // The code below uses image.channels as the tree's count too, and a larger one would read past
    // a constant block's colour.
    if (image.channels != root.getChannels())
        throw InvalidParameters("the image has " + std::to_string(image.channels) + " channels, the tree " +
                                std::to_string(root.getChannels()));
    if (image.rows == 0 || image.columns == 0 || image.channels == 0)
        throw InvalidParameters("the image holds no pixels to compare");
    // Refuses a negative or outside top-left corner first, then an image that reaches past the canvas.
    const std::uint32_t side = root.getResolution();
    windowWithin(side, top, left, 0, 0);
    // Compares with the room left instead of adding, which could wrap for a huge row count. On a
    // side of 512, top 500 leaves 12 rows, so 13 throw.
    if (image.rows > side - static_cast<std::uint64_t>(top) || image.columns > side - static_cast<std::uint64_t>(left))
        throw InvalidParameters("the image of " + std::to_string(image.rows) + " x " + std::to_string(image.columns) +
                                " pixels at top " + std::to_string(top) + ", left " + std::to_string(left) +
                                " reaches past the canvas of side " + std::to_string(side));
    // Each value is now at most side, so narrowing to 32 bits loses nothing.
    const CanvasWindow window{static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(left),
                              static_cast<std::uint32_t>(image.rows), static_cast<std::uint32_t>(image.columns)};
    std::vector<std::uint64_t> sums(image.channels, 0);
    // Five or more channels take the run-time count; the sums do not depend on the case chosen.
    switch (image.channels) {
        case 1: sumLeaves<1>(root, image, window, skipPixelBlocks, sums.data()); break;
        case 2: sumLeaves<2>(root, image, window, skipPixelBlocks, sums.data()); break;
        case 3: sumLeaves<3>(root, image, window, skipPixelBlocks, sums.data()); break;
        case 4: sumLeaves<4>(root, image, window, skipPixelBlocks, sums.data()); break;
        default: sumLeaves<0>(root, image, window, skipPixelBlocks, sums.data()); break;
    }
    return sums;
}

}  // namespace

std::vector<std::uint64_t> squaredError(const BlockImage& root, const ImageView& image, std::int64_t top,
                                        std::int64_t left) {
    return leafError(root, image, top, left, false);
}

// A pixel block adds nothing here, whatever the image holds over it, so the totals stand for the
// full error only under the header's condition.
std::vector<std::uint64_t> builtTreeError(const BlockImage& root, const ImageView& image, std::int64_t top,
                                          std::int64_t left) {
    return leafError(root, image, top, left, true);
}

}  // namespace tavok
