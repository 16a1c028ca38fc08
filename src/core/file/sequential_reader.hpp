// Reads a stretch of a byte source from its start to its end, a buffer at a time, the next
// buffer read on a thread of its own while the last one is used.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "file/byte_source.hpp"

namespace tavok {

class SequentialReader {
public:
    // Bytes begin to end of source, read bufferBytes at a time (less for a shorter stretch). A
    // stretch of more than one buffer is read ahead where the process may use two CPUs.
    SequentialReader(const ByteSource& source, std::uint64_t begin, std::uint64_t end, std::size_t bufferBytes);
    ~SequentialReader();
    SequentialReader(const SequentialReader&) = delete;
    SequentialReader& operator=(const SequentialReader&) = delete;

    std::uint64_t position() const noexcept { return bufferStart_ + cursor_; }
    std::uint64_t left() const noexcept { return end_ - position(); }

    // The next byte; there must be one left.
    std::uint8_t next() {
        if (cursor_ == filled_) refill();
        return buffer_[cursor_++];
    }

    // The next count bytes if they are already read, else null; skip passes over them.
    const std::uint8_t* peek(std::size_t count) const noexcept {
        return filled_ - cursor_ >= count ? buffer_.get() + cursor_ : nullptr;
    }
    void skip(std::size_t count) noexcept { cursor_ += count; }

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
    void refill();
    std::size_t lengthAt(std::uint64_t start) const noexcept;
    // The reading thread's side: waits for requests and fills spare_.
    void readAhead();
    void request(std::uint64_t start);

    const ByteSource& source_;
    std::size_t bufferBytes_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t bufferStart_;
    std::uint64_t end_;
    std::size_t cursor_ = 0;
    std::size_t filled_ = 0;

    // Reading ahead: spare_ belongs to the reading thread from a request until it is done.
    std::unique_ptr<std::uint8_t[]> spare_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t requestStart_ = 0;
    bool requested_ = false;
    bool done_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread reader_;
};

}  // namespace tavok
