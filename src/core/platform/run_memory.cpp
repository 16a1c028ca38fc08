#include "platform/run_memory.hpp"

#include <algorithm>
#include <atomic>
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
// Common runs are carved from mappings of this size: a 1 GiB tree takes 32 calls to the system
// instead of 4096, each of which would hold up every thread faulting in its pages meanwhile.
constexpr std::size_t kCarvedMappingBytes = std::size_t{32} << 20;
// Freed heap memory beyond this much since the heaps were last trimmed is given back: the heaps
// of helper threads keep what was freed into them, a tree's worth at a time.
constexpr std::size_t kHeapBytesBeforeTrim = std::size_t{64} << 20;

std::size_t roundedToPages(std::size_t bytes) noexcept { return (bytes + kPage - 1) / kPage * kPage; }

// Never freed: trees may still be dropped on other threads while the process exits.
struct RunCache {
    std::mutex lock;
    std::vector<void*> waiting;         // freed common runs whose pages are kept, up to kCachedRunBytes
    std::uint8_t* carveFrom = nullptr;  // the rest of the latest mapping of common runs
    std::size_t carveLeft = 0;
};

// Null when even the cache could not be made: runs then come from and go to the system.
RunCache* runCache() noexcept {
    static RunCache* const cache = new (std::nothrow) RunCache;
    return cache;
}

std::atomic<std::size_t> heapBytesFreed{0};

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

// Under the cache's lock: a common run from those freed, else carved from a mapping; null if
// the system has no memory to map.
void* takeCommonRun(RunCache& cache) noexcept {
    if (!cache.waiting.empty()) {
        void* run = cache.waiting.back();
        cache.waiting.pop_back();
        markInUse(run);
        return run;
    }
    if (!systemMapsPages()) return nullptr;
    if (cache.carveLeft == 0) {
        void* mapping = mapPages(kHugePage, kCarvedMappingBytes);
        // Short of address space for a whole mapping (a capped process), one run may still fit.
        if (!mapping) return mapPages(kPage, kCommonRunBytes);
        adviseHugePages(mapping, kCarvedMappingBytes);
        cache.carveFrom = static_cast<std::uint8_t*>(mapping);
        cache.carveLeft = kCarvedMappingBytes;
    }
    void* run = cache.carveFrom;
    cache.carveFrom += kCommonRunBytes;
    cache.carveLeft -= kCommonRunBytes;
    return run;
}

void* allocateCommonRun() {
    if (RunCache* const cache = runCache()) {
        const std::lock_guard<std::mutex> hold(cache->lock);
        if (void* run = takeCommonRun(*cache)) return run;
        if (systemMapsPages()) throw std::bad_alloc();
    }
    void* run = allocateAligned(alignof(std::max_align_t), kCommonRunBytes);
    if (!run) throw std::bad_alloc();
    return run;
}

// Under the cache's lock: whether run waits for the next tree with its pages.
bool keepWaiting(RunCache& cache, void* run) noexcept {
    // Under a cap on the address space, runs kept waiting would take what the next allocation
    // of any kind needs: a process that ran out of memory must be able to go on.
    static const bool capped = addressSpaceCapped();
    if (capped || cache.waiting.size() >= kCachedRunBytes / kCommonRunBytes) return false;
    if (cache.waiting.capacity() == 0) {
        try {
            cache.waiting.reserve(kCachedRunBytes / kCommonRunBytes);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    markWaiting(run);
    cache.waiting.push_back(run);
    return true;
}

// Gives back mapped common runs that no longer wait, pages and addresses both, in as few calls
// as adjacent runs allow. Their addresses too: a process whose address space is capped would
// otherwise keep its largest tree's worth of it, which no later allocation could use.
void unmapCommonRuns(std::vector<void*>& runs) noexcept {
    std::sort(runs.begin(), runs.end());
    for (std::size_t first = 0, end = 0; first < runs.size(); first = end) {
        auto* const start = static_cast<std::uint8_t*>(runs[first]);
        for (end = first + 1; end < runs.size() && runs[end] == start + (end - first) * kCommonRunBytes;) ++end;
        unmapPages(start, (end - first) * kCommonRunBytes);
    }
}

void releaseOwnRun(void* run, std::size_t bytes) noexcept {
    if (bytes >= kHugePage && systemMapsPages()) {
        unmapPages(run, roundedToPages(bytes));
        return;
    }
    releaseAligned(run);
    if (bytes < kHugePage) heapBytesFreed.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

void* allocateRun(std::size_t bytes) {
    if (bytes == kCommonRunBytes) return allocateCommonRun();
    if (bytes < kHugePage) {
        void* run = allocateAligned(alignof(std::max_align_t), bytes);
        if (!run) throw std::bad_alloc();
        return run;
    }
    // Rounded to whole pages only: a run's memory is what it holds, and the end that does not
    // fill a huge page stays in small pages.
    const std::size_t rounded = roundedToPages(bytes);
    void* run = systemMapsPages() ? mapPages(kHugePage, rounded) : allocateAligned(kHugePage, rounded);
    if (!run) throw std::bad_alloc();
    adviseHugePagesInside(run, rounded);
    return run;
}

void releaseRuns(const RunToRelease* runs, std::size_t count) noexcept {
    RunCache* const cache = runCache();
    std::vector<void*> toUnmap;
    for (std::size_t k = 0; k < count; ++k) {
        const RunToRelease& run = runs[k];
        if (run.bytes != kCommonRunBytes || !cache) {
            releaseOwnRun(run.memory, run.bytes);
            continue;
        }
        const std::lock_guard<std::mutex> hold(cache->lock);
        if (keepWaiting(*cache, run.memory)) continue;
        bool listed = false;
        if (systemMapsPages()) {
            try {
                toUnmap.push_back(run.memory);
                listed = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!listed) {
            if (systemMapsPages()) unmapPages(run.memory, kCommonRunBytes);
            else releaseAligned(run.memory);
        }
    }
    if (!toUnmap.empty()) unmapCommonRuns(toUnmap);
    std::size_t freed = heapBytesFreed.load(std::memory_order_relaxed);
    while (freed >= kHeapBytesBeforeTrim)
        if (heapBytesFreed.compare_exchange_weak(freed, 0, std::memory_order_relaxed)) trimHeaps();
}

void adviseHugePagesInside(void* memory, std::size_t bytes) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t end = (start + bytes) / kHugePage * kHugePage;
    if (end > first) adviseHugePages(reinterpret_cast<void*>(first), end - first);
}

}  // namespace tavok
