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

// Whether this system maps pages for the process directly (mapPages below works).
bool systemMapsPages() noexcept;

// bytes (a multiple of the page size) of fresh zeroed pages starting at a multiple of alignment
// (a power of two, a multiple of the page size), or null. Release with unmapPages.
void* mapPages(std::size_t alignment, std::size_t bytes) noexcept;
void unmapPages(void* memory, std::size_t bytes) noexcept;

// Asks the C library to give back to the system the free memory its heaps hold; only advice.
void trimHeaps() noexcept;

// Whether the process's address space is capped (RLIMIT_AS), so that memory it keeps for later
// counts against what it may allocate now.
bool addressSpaceCapped() noexcept;

}  // namespace tavok
