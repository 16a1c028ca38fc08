#include "run_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavok {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* allocateRun(std::size_t bytes) {
    if (bytes < kHugePage) {
        void* run = std::malloc(bytes == 0 ? 1 : bytes);
        if (!run) throw std::bad_alloc();
        return run;
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* run = std::aligned_alloc(kHugePage, rounded);
    if (!run) throw std::bad_alloc();
    madvise(run, rounded, MADV_HUGEPAGE);  // only advice: a refusal costs speed, nothing else
    return run;
}

void releaseRun(void* run) noexcept { std::free(run); }

void adviseHugePagesInside(void* memory, std::size_t bytes) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t end = (start + bytes) / kHugePage * kHugePage;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace tavok
