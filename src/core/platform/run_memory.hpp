// Raw memory for the large runs that hold a tree's records and bytes.
#pragma once

#include <cstddef>

namespace tavok {

// Runs of 2 MiB or more are aligned to huge pages and their whole ones advised as such, as NumPy
// does for its large arrays: a big tree is then faulted in by the megabyte, not by the page.
// Throws std::bad_alloc.
void* allocateRun(std::size_t bytes);
void releaseRun(void* run) noexcept;

// Advises the whole huge pages inside [memory, memory + bytes) as huge; only advice.
void adviseHugePagesInside(void* memory, std::size_t bytes) noexcept;

}  // namespace tavok
