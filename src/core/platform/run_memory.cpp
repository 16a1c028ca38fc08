#include "platform/run_memory.hpp"

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "platform/platform_memory.hpp"

namespace tavok {

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Never freed: trees may still be dropped on other threads while the process exits.
struct RunCache {
    std::mutex lock;
    std::vector<void*> runs;
};

// Null when even the cache could not be made: runs then come from and go to the system.
RunCache* runCache() noexcept {
    static RunCache* const cache = new (std::nothrow) RunCache;
    return cache;
}

// A waiting run is out of bounds to AddressSanitizer, so a record left pointing into a freed
// tree is still reported when it is read.
void markWaiting(void* run) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(run, kCommonRunBytes);
#else
    (void)run;
#endif
}

void markInUse(void* run) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(run, kCommonRunBytes);
#else
    (void)run;
#endif
}

void* takeWaitingRun() noexcept {
    RunCache* const cache = runCache();
    if (!cache) return nullptr;
    const std::lock_guard<std::mutex> hold(cache->lock);
    if (cache->runs.empty()) return nullptr;
    void* run = cache->runs.back();
    cache->runs.pop_back();
    markInUse(run);
    return run;
}

bool keepWaiting(void* run) noexcept {
    RunCache* const cache = runCache();
    if (!cache) return false;
    const std::lock_guard<std::mutex> hold(cache->lock);
    if (cache->runs.size() >= kCachedRunBytes / kCommonRunBytes) return false;
    if (cache->runs.capacity() == 0) {
        try {
            cache->runs.reserve(kCachedRunBytes / kCommonRunBytes);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    markWaiting(run);
    cache->runs.push_back(run);
    return true;
}

}  // namespace

void* allocateRun(std::size_t bytes) {
    if (bytes == kCommonRunBytes)
        if (void* run = takeWaitingRun()) return run;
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

void releaseRun(void* run, std::size_t bytes) noexcept {
    if (bytes != kCommonRunBytes || !keepWaiting(run)) releaseAligned(run);
}

void adviseHugePagesInside(void* memory, std::size_t bytes) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t end = (start + bytes) / kHugePage * kHugePage;
    if (end > first) adviseHugePages(reinterpret_cast<void*>(first), end - first);
}

}  // namespace tavok
