// Records and bytes of one tree come from a few large runs instead of one allocation per
// node: each piece is an aliasing owner of its run, so the run lives while any piece does.
// Trees never change, so pieces of one run can be shared freely.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/run_memory.hpp"

namespace tavok {

// Shared runs grow by doubling up to this many bytes. A pool's last run may stay nearly empty, so
// this bounds what a tree can hold beyond its records: a quarter megabyte per depth.
constexpr std::size_t kLargestRunBytes = std::size_t{256} << 10;
// A request of at least this many bytes gets a run of its own, exactly its size: a shared run
// given up because the next request does not fit then wastes less than 1/64 of itself, and a
// large children array never drags a half-empty run along with it.
constexpr std::size_t kOwnRunBytes = kLargestRunBytes / 64;

template <class T>
class ChunkPool {
public:
    explicit ChunkPool(std::size_t firstChunk)
        : nextCapacity_(std::min(firstChunk, kLargestRunBytes / sizeof(T))),
          largestChunk_(kLargestRunBytes / sizeof(T)) {}

    // Room for count elements after those handed out so far; valid until the next reserve.
    // Elements reserved but never committed are used again by the next reservation.
    T* reserve(std::size_t count) {
        if (count >= kOwnRunBytes / sizeof(T)) {
            own_ = std::make_shared<Run>(count);
            own_->constructUpTo(count);
            return own_->elements;
        }
        own_.reset();
        if (!run_ || run_->capacity - used_ < count) {
            const std::size_t capacity = std::max(count, nextCapacity_);
            run_ = std::make_shared<Run>(capacity);
            used_ = 0;
            nextCapacity_ = std::min(nextCapacity_ * 2, largestChunk_);
        }
        run_->constructUpTo(used_ + count);
        return run_->elements + used_;
    }

    // Hands out the first count reserved elements; never a null pointer, even for none.
    std::shared_ptr<T[]> commit(std::size_t count) {
        if (own_) {
            T* const elements = own_->elements;
            return std::shared_ptr<T[]>(std::move(own_), elements);
        }
        std::shared_ptr<T[]> piece(run_, run_->elements + used_);
        used_ += count;
        return piece;
    }

    std::shared_ptr<T[]> allocate(std::size_t count) {
        reserve(count);
        return commit(count);
    }

private:
    // Elements are constructed as they are first reserved, so the unused end of a run is
    // never touched.
    struct Run {
        explicit Run(std::size_t capacity)
            : elements(static_cast<T*>(allocateRun(capacity * sizeof(T)))), capacity(capacity) {}
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        ~Run() {
            std::destroy_n(elements, constructed);
            releaseRun(elements);
        }
        void constructUpTo(std::size_t count) {
            if constexpr (std::is_trivially_default_constructible_v<T>) {
                constructed = std::max(constructed, count);
            } else {
                for (; constructed < count; ++constructed) new (elements + constructed) T();
            }
        }

        T* const elements;
        const std::size_t capacity;
        std::size_t constructed = 0;
    };

    std::shared_ptr<Run> run_;
    std::shared_ptr<Run> own_;  // the run of the request reserved last, when it has one
    std::size_t used_ = 0;
    std::size_t nextCapacity_;
    std::size_t largestChunk_;
};

}  // namespace tavok
