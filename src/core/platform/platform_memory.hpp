// Memory calls that differ between systems. Each has a plain fallback, chosen when the core is
// compiled, so the core builds wherever a C++17 compiler does.
#pragma once

#include <cstddef>

namespace tavok {

// bytes of memory aligned to alignment (a power of two), or null. Release with releaseAligned.
void* allocateAligned(std::size_t alignment, std::size_t bytes) noexcept;
void releaseAligned(void* memory) noexcept;

// Advises [memory, memory + bytes), whole huge pages, to be backed by huge pages where the
// system has them; elsewhere nothing. Only advice: a refusal costs speed, nothing else.
void adviseHugePages(void* memory, std::size_t bytes) noexcept;

}  // namespace tavok
