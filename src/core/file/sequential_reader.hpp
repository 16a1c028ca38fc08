// Reads a stretch of a byte source from its start to its end, a buffer at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "file/byte_source.hpp"

namespace tavok {

class SequentialReader {
public:
    // Bytes begin to end of source, read bufferBytes at a time (less for a shorter stretch).
    SequentialReader(const ByteSource& source, std::uint64_t begin, std::uint64_t end,
                     std::size_t bufferBytes = std::size_t{4} << 20)
        : source_(source),
          bufferBytes_(static_cast<std::size_t>(std::min<std::uint64_t>(bufferBytes, end - begin))),
          buffer_(new std::uint8_t[std::max<std::size_t>(bufferBytes_, 1)]),
          bufferStart_(begin),
          end_(end) {}

    std::uint64_t position() const noexcept { return bufferStart_ + cursor_; }
    std::uint64_t left() const noexcept { return end_ - position(); }

    // The next byte; there must be one left.
    std::uint8_t next() {
        if (cursor_ == filled_) refill();
        return buffer_[cursor_++];
    }

    // Hands the next count bytes (no more than are left) to piece(bytes, length), in pieces as
    // they are read.
    template <class Piece>
    void take(std::uint64_t count, Piece&& piece) {
        while (count != 0) {
            if (cursor_ == filled_) refill();
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(count, filled_ - cursor_));
            piece(buffer_.get() + cursor_, length);
            cursor_ += length;
            count -= length;
        }
    }

private:
    void refill() {
        bufferStart_ += filled_;
        cursor_ = 0;
        filled_ = static_cast<std::size_t>(std::min<std::uint64_t>(bufferBytes_, end_ - bufferStart_));
        source_.read(bufferStart_, buffer_.get(), filled_);
    }

    const ByteSource& source_;
    std::size_t bufferBytes_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t bufferStart_;
    std::uint64_t end_;
    std::size_t cursor_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace tavok
