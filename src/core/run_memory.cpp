#include "run_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavok {

namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* allocateRun(std::size_t bytes) {
    if (bytes < kHugePage) {
        void* run = std::malloc(bytes == 0 ? 1 : bytes);
        if (!run) throw std::bad_alloc();
        return run;
    }
    // Rounded to whole pages only: a run's memory is what it holds, and the end that does not
    // fill a huge page stays in small pages. (aligned_alloc would want whole huge pages.)
    const std::size_t rounded = (bytes + kPage - 1) / kPage * kPage;
    void* run = nullptr;
    if (posix_memalign(&run, kHugePage, rounded) != 0) throw std::bad_alloc();
    adviseHugePagesInside(run, rounded);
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
