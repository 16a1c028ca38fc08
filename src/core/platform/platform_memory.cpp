#include "platform/platform_memory.hpp"

#include <cstdlib>

#if defined(_WIN32)
#include <malloc.h>
#elif __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace tavok {

void* allocateAligned(std::size_t alignment, std::size_t bytes) noexcept {
#if defined(_WIN32)
    // The Windows C library has no aligned_alloc; its own aligned blocks need their own free.
    return _aligned_malloc(bytes == 0 ? 1 : bytes, alignment);
#else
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

}  // namespace tavok
