#include "run_memory.hpp"

#include <sys/mman.h>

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

}  // namespace tavok
