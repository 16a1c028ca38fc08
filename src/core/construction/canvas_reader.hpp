// Reading the image as it sits centred on the canvas: which squares it covers, and their
// pixels with the black margin filled in. The reader is shared by every thread of a build; a
// PixelSource holds one thread's staged copy of the region it works in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/image_view.hpp"

namespace tavok {

// A run of children along one axis, [begin, end).
struct Span {
    std::size_t begin;
    std::size_t end;
};

class CanvasReader {
public:
    // The image centred on a canvas of this side.
    CanvasReader(const ImageView& image, std::uint32_t pixelsPerBlock, std::uint32_t side);
    // The image with its first pixel at (top, left) of the canvas: a part of a larger image
    // read on its own, where the rest of the canvas around it is never read.
    CanvasReader(const ImageView& image, std::uint32_t pixelsPerBlock, std::uint64_t top, std::uint64_t left);

    std::uint32_t channels() const noexcept { return channels_; }
    const ImageView& image() const noexcept { return image_; }
    std::uint64_t top() const noexcept { return top_; }
    std::uint64_t left() const noexcept { return left_; }

    bool isInsideImage(std::uint64_t row, std::uint64_t column, std::uint32_t side) const noexcept {
        return row >= top_ && row + side <= top_ + image_.rows && column >= left_ &&
               column + side <= left_ + image_.columns;
    }

    // Pixels follow each other in memory, channels too: rows copy as byte runs.
    bool isPacked() const noexcept {
        return image_.channelStride == 1 && image_.columnStride == static_cast<std::ptrdiff_t>(channels_);
    }

    // Of the perSide children of side childSide from row (column) on, those that meet the image.
    Span childRowsTouchingImage(std::uint64_t row, std::uint32_t childSide, std::uint32_t perSide) const noexcept;
    Span childColumnsTouchingImage(std::uint64_t column, std::uint32_t childSide, std::uint32_t perSide) const noexcept;

    // Packs the pixelsPerBlock square at (row, column) of the canvas, margin as zeros.
    void copySquare(std::uint8_t* out, std::uint64_t row, std::uint64_t column) const;
    // One row of the pixelsPerBlock square whose top-left pixel is at column of the canvas.
    void copySquareRow(std::uint8_t* out, std::uint64_t canvasRow, std::uint64_t column) const;

    // The sums of each channel over the whole image (the margin adds nothing).
    void imageSums(std::uint64_t* sums) const;

private:
    void copyImageRun(std::uint8_t* out, std::size_t row, std::size_t column, std::size_t byteCount) const;

    const ImageView image_;
    const std::uint32_t channels_;
    const std::uint32_t pixelsPerBlock_;
    const std::uint64_t top_;   // canvas row of the image's first row
    const std::uint64_t left_;  // canvas column of the image's first column
};

// Where one thread reads packed pixels inside the image from: the image itself, or a copy of
// the region it is working in. The tree visits small squares in its own order, which reads
// the image out of order; a region small enough to stay in cache is first copied row by row.
class PixelSource {
public:
    explicit PixelSource(const CanvasReader& reader);

    bool isStaged() const noexcept { return staged_; }
    // Copies the region of this side at (row, column), inside a packed image, into the stage.
    void stage(std::uint64_t row, std::uint64_t column, std::uint32_t side);
    void unstage() noexcept;

    std::ptrdiff_t rowStride() const noexcept { return rowStride_; }
    // A pixel of a packed image inside the image, read from the stage when it holds it.
    const std::uint8_t* pixelAt(std::uint64_t row, std::uint64_t column) const noexcept {
        return origin_ + static_cast<std::ptrdiff_t>(row - row_) * rowStride_ +
               static_cast<std::ptrdiff_t>((column - column_) * channels_);
    }

private:
    const CanvasReader& reader_;
    const std::uint32_t channels_;
    const std::uint8_t* origin_ = nullptr;  // canvas pixel (row_, column_)
    std::ptrdiff_t rowStride_ = 0;
    std::uint64_t row_ = 0;
    std::uint64_t column_ = 0;
    bool staged_ = false;
    std::vector<std::uint8_t> stageBytes_;
};

// Regions of up to this many bytes are staged.
constexpr std::uint64_t kStagedBytes = std::uint64_t{1} << 18;

}  // namespace tavok
