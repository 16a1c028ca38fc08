/*
 * Maps squares of the canvas onto the image lying within it and hands out their pixels packed,
 * with zeros wherever a square hangs over the image's edge. copySquareRow clips a row to the
 * image, and copyImageRun fetches what is left through the image's strides. PixelSource does no
 * clipping: it serves regions wholly inside a packed image, pointing either at the image's own
 * memory or at a staged copy, and stage() and unstage() switch between the two.
 */
#include "construction/canvas_reader.hpp"

#include <algorithm>
#include <cstring>

#include "platform/small_copy.hpp"

namespace tavok {

namespace {

// Children along one axis, from the parent's start, whose span meets [imageStart, imageStart + length).
Span touchingChildren(std::uint64_t start, std::uint32_t childSide, std::uint32_t perSide, std::uint64_t imageStart,
                      std::uint64_t length) {
    // Rounds the first child down and the end up, so that partly covered children count: start 0,
    // childSide 4, imageStart 5 and length 6 give [1, 3), the children over pixels 4 to 12. The
    // arithmetic is unsigned and first is not clamped to perSide, so the parent itself must meet
    // the image.
    const std::uint64_t first = imageStart > start ? (imageStart - start) / childSide : 0;
    const std::uint64_t end = (imageStart + length - start + childSide - 1) / childSide;
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(std::min<std::uint64_t>(end, perSide))};
}

}  // namespace

// The side must be no smaller than either image dimension, or the unsigned subtraction wraps.
// Halving rounds down: side 8 with 5 rows gives top 1 and leaves 2 rows below.
CanvasReader::CanvasReader(const ImageView& image, std::uint32_t pixelsPerBlock, std::uint32_t side)
    : CanvasReader(image, pixelsPerBlock, (side - image.rows) / 2, (side - image.columns) / 2) {}

CanvasReader::CanvasReader(const ImageView& image, std::uint32_t pixelsPerBlock, std::uint64_t top, std::uint64_t left)
    : image_(image),
      channels_(static_cast<std::uint32_t>(image.channels)),
      pixelsPerBlock_(pixelsPerBlock),
      top_(top),
      left_(left) {}

Span CanvasReader::childRowsTouchingImage(std::uint64_t row, std::uint32_t childSide,
                                          std::uint32_t perSide) const noexcept {
    return touchingChildren(row, childSide, perSide, top_, image_.rows);
}

Span CanvasReader::childColumnsTouchingImage(std::uint64_t column, std::uint32_t childSide,
                                             std::uint32_t perSide) const noexcept {
    return touchingChildren(column, childSide, perSide, left_, image_.columns);
}

void CanvasReader::copySquare(std::uint8_t* out, std::uint64_t row, std::uint64_t column) const {
    const std::size_t rowBytes = std::size_t{pixelsPerBlock_} * channels_;
    for (std::uint32_t y = 0; y < pixelsPerBlock_; ++y, out += rowBytes) copySquareRow(out, row + y, column);
}

void CanvasReader::copySquareRow(std::uint8_t* out, std::uint64_t canvasRow, std::uint64_t column) const {
    const std::size_t rowBytes = std::size_t{pixelsPerBlock_} * channels_;
    const std::uint64_t firstColumn = std::max(column, left_);
    const std::uint64_t endColumn = std::min(column + pixelsPerBlock_, left_ + image_.columns);
    // Has to come before the subtractions below, which would wrap when the row and the image share
    // no column.
    if (canvasRow < top_ || canvasRow >= top_ + image_.rows || firstColumn >= endColumn) {
        std::memset(out, 0, rowBytes);
        return;
    }
    // With left_ 3, 3 channels and 4-pixel blocks, a row starting at column 0 gets 9 zero bytes,
    // then 3 bytes from the image's first column.
    const std::size_t leading = static_cast<std::size_t>(firstColumn - column) * channels_;
    const std::size_t copied = static_cast<std::size_t>(endColumn - firstColumn) * channels_;
    if (leading != 0) std::memset(out, 0, leading);
    copyImageRun(out + leading, static_cast<std::size_t>(canvasRow - top_),
                 static_cast<std::size_t>(firstColumn - left_), copied);
    if (leading + copied != rowBytes) std::memset(out + leading + copied, 0, rowBytes - leading - copied);
}

// byteCount must be a whole number of pixels, since the strided loops stop only when out equals
// end exactly.
void CanvasReader::copyImageRun(std::uint8_t* out, std::size_t row, std::size_t column, std::size_t byteCount) const {
    const std::uint8_t* source = image_.pixel(row, column);
    if (isPacked()) {
        copyBytes(out, source, byteCount);
    } else if (image_.channelStride == 1) {
        for (std::uint8_t* end = out + byteCount; out != end; out += channels_, source += image_.columnStride)
            copyBytes(out, source, channels_);
    } else {
        for (std::uint8_t* end = out + byteCount; out != end; source += image_.columnStride) {
            const std::uint8_t* channel = source;
            for (std::size_t k = 0; k < channels_; ++k, channel += image_.channelStride) *out++ = *channel;
        }
    }
}

void CanvasReader::imageSums(std::uint64_t* sums) const {
    std::fill(sums, sums + channels_, 0);
    for (std::size_t i = 0; i < image_.rows; ++i) {
        for (std::size_t j = 0; j < image_.columns; ++j) {
            const std::uint8_t* pixel = image_.pixel(i, j);
            for (std::size_t k = 0; k < channels_; ++k)
                sums[k] += pixel[static_cast<std::ptrdiff_t>(k) * image_.channelStride];
        }
    }
}

PixelSource::PixelSource(const CanvasReader& reader) : reader_(reader), channels_(reader.channels()) { unstage(); }

// Call this while unstaged: pixelAt still goes through the current origin, so a second stage() in
// a row would read from the buffer it is writing. The region must fit in kStagedBytes; side 256
// with 4 channels fills it exactly.
void PixelSource::stage(std::uint64_t row, std::uint64_t column, std::uint32_t side) {
    const std::size_t rowBytes = std::size_t{side} * channels_;
    stageBytes_.resize(kStagedBytes);
    const std::uint8_t* in = pixelAt(row, column);
    std::uint8_t* out = stageBytes_.data();
    for (std::uint32_t y = 0; y < side; ++y, in += rowStride_, out += rowBytes) std::memcpy(out, in, rowBytes);
    // Switched over only after the copy, which needed the image's origin and stride.
    origin_ = stageBytes_.data();
    rowStride_ = static_cast<std::ptrdiff_t>(rowBytes);
    row_ = row;
    column_ = column;
    staged_ = true;
}

// The buffer keeps its size, so the next stage() allocates nothing.
void PixelSource::unstage() noexcept {
    origin_ = reader_.image().data;
    rowStride_ = reader_.image().rowStride;
    row_ = reader_.top();
    column_ = reader_.left();
    staged_ = false;
}

}  // namespace tavok
