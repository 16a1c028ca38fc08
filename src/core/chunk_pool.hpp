// Records and bytes of one tree come from a few large runs instead of one allocation per
// node: each piece is an aliasing owner of its run, so the run lives while any piece does.
// Trees never change, so pieces of one run can be shared freely.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

namespace tavok {

template <class T>
class ChunkPool {
public:
    ChunkPool(std::size_t firstChunk, std::size_t largestChunk)
        : nextCapacity_(firstChunk), largestChunk_(largestChunk) {}

    // count consecutive elements; never a null pointer, even for zero elements.
    std::shared_ptr<T[]> allocate(std::size_t count) {
        if (!chunk_ || capacity_ - used_ < count) {
            const std::size_t capacity = std::max(count, nextCapacity_);
            chunk_ = std::shared_ptr<T[]>(new T[capacity]);
            capacity_ = capacity;
            used_ = 0;
            nextCapacity_ = std::min(nextCapacity_ * 2, largestChunk_);
        }
        std::shared_ptr<T[]> piece(chunk_, chunk_.get() + used_);
        used_ += count;
        return piece;
    }

    // Returns the last count elements handed out, which nobody else holds any more.
    void giveBack(std::size_t count) noexcept { used_ -= count; }

private:
    std::shared_ptr<T[]> chunk_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
    std::size_t nextCapacity_;
    std::size_t largestChunk_;
};

}  // namespace tavok
