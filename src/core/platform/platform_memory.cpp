/*
 * Hands out and takes back memory through whichever calls the system offers, chosen by the
 * preprocessor. Heap blocks and mapped pages are separate pairs: what allocateAligned returns goes
 * to releaseAligned, what mapPages returns goes to unmapPages with its size. Nothing is remembered
 * between calls, and a failed allocation comes back as null.
 */
#include "platform/platform_memory.hpp"

#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
#elif __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if !defined(_WIN32) && __has_include(<sys/resource.h>)
#include <sys/resource.h>
#define TAVOK_HAS_RLIMIT 1
#endif

namespace tavok {

void* allocateAligned(std::size_t alignment, std::size_t bytes) noexcept {
#if defined(_WIN32)
    // The Windows C library has no aligned_alloc; its own aligned blocks need their own free.
    return _aligned_malloc(bytes == 0 ? 1 : bytes, alignment);
#else
    // malloc already aligns this far, while posix_memalign refuses alignments below a pointer's
    // size. Zero bytes become one, so null can only mean failure.
    if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes == 0 ? 1 : bytes);
    // Unlike aligned_alloc, posix_memalign takes any size: the end need not fill an alignment.
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, bytes == 0 ? 1 : bytes) == 0 ? memory : nullptr;
#endif
}

void releaseAligned(void* memory) noexcept {
#if defined(_WIN32)
    _aligned_free(memory);
#else
    std::free(memory);
#endif
}

void adviseHugePages(void* memory, std::size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
    madvise(memory, bytes, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

#if defined(MAP_ANONYMOUS) && defined(MADV_DONTNEED)
bool systemMapsPages() noexcept { return true; }

void* mapPages(std::size_t alignment, std::size_t bytes) noexcept {
    // Mapped with room to spare, then the ends beyond the aligned stretch unmapped.
    const std::size_t spare = alignment > 4096 ? alignment : 0;
    void* mapped = mmap(nullptr, bytes + spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    // With 2 MiB alignment, 32 MiB asked for and a mapping that starts at 3 MiB, aligned is 4 MiB:
    // 1 MiB goes in front and 3 + 2 - 4 = 1 MiB behind.
    const std::uintptr_t aligned = (start + alignment - 1) / alignment * alignment;
    if (aligned > start) munmap(mapped, aligned - start);
    if (const std::uintptr_t after = start + spare - aligned; after > 0)
        munmap(reinterpret_cast<void*>(aligned + bytes), after);
    return reinterpret_cast<void*>(aligned);
}

void unmapPages(void* memory, std::size_t bytes) noexcept { munmap(memory, bytes); }

#else
bool systemMapsPages() noexcept { return false; }

void* mapPages(std::size_t, std::size_t) noexcept { return nullptr; }

void unmapPages(void*, std::size_t) noexcept {}

#endif

void trimHeaps() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

bool addressSpaceCapped() noexcept {
#if defined(TAVOK_HAS_RLIMIT) && defined(RLIMIT_AS)
    rlimit limit{};
    // The soft limit is the one enforced; a failed query counts as no cap.
    return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
#else
    return false;
#endif
}

}  // namespace tavok
