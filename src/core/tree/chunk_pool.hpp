// Records and bytes of one tree come from a few large runs of its memory instead of one
// allocation per node. Trees never change, so pieces of one run can be shared freely.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/run_memory.hpp"
#include "tree/tree_memory.hpp"

namespace tavok {

// Shared runs grow by doubling up to this many bytes. A pool's last run may stay nearly empty, so
// this bounds what a tree can hold beyond its records: a quarter megabyte per depth.
constexpr std::size_t kLargestRunBytes = kCommonRunBytes;
// A request of at least this many bytes gets a run of its own, exactly its size: a shared run
// given up because the next request does not fit then wastes less than 1/64 of itself, and a
// large children array never drags a half-empty run along with it.
constexpr std::size_t kOwnRunBytes = kLargestRunBytes / 64;

template <class T>
class ChunkPool {
    static_assert(std::is_trivially_destructible_v<T>, "runs are freed without destroying what they hold");

public:
    ChunkPool(TreeMemory& memory, std::size_t firstChunk)
        : memory_(&memory),
          nextCapacity_(std::min(firstChunk, kLargestRunBytes / sizeof(T))),
          largestChunk_(kLargestRunBytes / sizeof(T)) {}

    // Room for count elements after those handed out so far; valid until the next reserve.
    // Elements reserved but never committed are used again by the next reservation.
    T* reserve(std::size_t count) {
        if (count >= kOwnRunBytes / sizeof(T)) {
            if (!own_ || ownCapacity_ < count) {
                own_ = static_cast<T*>(memory_->addRun(count * sizeof(T)));
                ownCapacity_ = count;
                construct(own_, 0, count);
            }
            ownReserved_ = true;
            return own_;
        }
        ownReserved_ = false;
        if (!run_ || capacity_ - used_ < count) {
            const std::size_t capacity = std::max(count, nextCapacity_);
            run_ = static_cast<T*>(memory_->addRun(capacity * sizeof(T)));
            capacity_ = capacity;
            used_ = 0;
            constructed_ = 0;
            nextCapacity_ = std::min(nextCapacity_ * 2, largestChunk_);
        }
        constructed_ = construct(run_, constructed_, used_ + count);
        return run_ + used_;
    }

    // Hands out the first count reserved elements; never a null pointer, even for none.
    T* commit(std::size_t count) {
        if (ownReserved_) {
            ownReserved_ = false;
            return std::exchange(own_, nullptr);
        }
        T* const piece = run_ + used_;
        used_ += count;
        return piece;
    }

    T* allocate(std::size_t count) {
        reserve(count);
        return commit(count);
    }

private:
    // Elements are constructed as they are first reserved, so the unused end of a run is never
    // touched. Returns how many of the run are constructed.
    static std::size_t construct(T* elements, std::size_t constructed, std::size_t count) {
        if constexpr (std::is_trivially_default_constructible_v<T>) {
            return std::max(constructed, count);
        } else {
            for (; constructed < count; ++constructed) new (elements + constructed) T();
            return constructed;
        }
    }

    TreeMemory* memory_;
    T* run_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t constructed_ = 0;
    T* own_ = nullptr;  // a run of its own not yet handed out
    std::size_t ownCapacity_ = 0;
    bool ownReserved_ = false;  // whether the last reservation was own_
    std::size_t nextCapacity_;
    std::size_t largestChunk_;
};

}  // namespace tavok
