// One stream of bytes made by several threads at once, each task writing its part into chunks,
// and handed on in task order while later tasks are still being written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace tavok {

class OrderedStream;
struct StreamChunk;

// Where a task writes its part of the stream: chunks of a fixed size, each handed on once full.
class ChunkWriter {
public:
    explicit ChunkWriter(OrderedStream& stream) noexcept : stream_(stream) {}
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    void put(std::uint8_t byte) {
        if (used_ == capacity_) nextChunk();
        bytes_[used_++] = byte;
    }
    void write(const std::uint8_t* bytes, std::size_t count) {
        while (count > capacity_ - used_) {
            const std::size_t room = capacity_ - used_;
            if (room != 0) std::memcpy(bytes_ + used_, bytes, room);
            used_ = capacity_;
            bytes += room;
            count -= room;
            nextChunk();
        }
        if (count != 0) std::memcpy(bytes_ + used_, bytes, count);
        used_ += count;
    }

private:
    friend class OrderedStream;
    // Hands the full chunk on and takes an empty one.
    void nextChunk();

    OrderedStream& stream_;
    std::size_t task_ = 0;
    StreamChunk* chunk_ = nullptr;
    std::uint8_t* bytes_ = nullptr;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
};

// Runs produce(index, out) for every index below taskCount on `threads` threads, the caller's
// among them, and consume(bytes, count) one call at a time, on any of them, over what the
// produces wrote, in index order: their bytes concatenated, in pieces of at most chunkBytes.
// A piece is consumed as soon as it is full and all before it are consumed, so consuming goes
// on while later tasks are produced; the pieces waiting take a few chunks per thread. If a call
// throws, the others stop at their next chunk, nothing more is consumed, and the first
// exception is rethrown after every thread has finished.
void streamInOrder(std::size_t taskCount, unsigned threads, std::size_t chunkBytes,
                   const std::function<void(std::size_t index, ChunkWriter& out)>& produce,
                   const std::function<void(const std::uint8_t* bytes, std::size_t count)>& consume);

}  // namespace tavok
