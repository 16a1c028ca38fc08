#include "platform/run_memory.hpp"

#include <cstdint>
#include <new>

#include "platform/platform_memory.hpp"

namespace tavok {

namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

void* allocateRun(std::size_t bytes) {
    if (bytes < kHugePage) {
        void* run = allocateAligned(alignof(std::max_align_t), bytes);
        if (!run) throw std::bad_alloc();
        return run;
    }
    // Rounded to whole pages only: a run's memory is what it holds, and the end that does not
    // fill a huge page stays in small pages.
    const std::size_t rounded = (bytes + kPage - 1) / kPage * kPage;
    void* run = allocateAligned(kHugePage, rounded);
    if (!run) throw std::bad_alloc();
    adviseHugePagesInside(run, rounded);
    return run;
}

void releaseRun(void* run) noexcept { releaseAligned(run); }

void adviseHugePagesInside(void* memory, std::size_t bytes) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t end = (start + bytes) / kHugePage * kHugePage;
    if (end > first) adviseHugePages(reinterpret_cast<void*>(first), end - first);
}

}  // namespace tavok
