// Raw memory for the large runs that hold a tree's records and bytes.
#pragma once

#include <cstddef>

namespace tavok {

// The size of most runs of a large tree. Freed runs of this size wait for the next tree instead
// of going back to the system, which would clear each of their pages again when they come back:
// trees are often built or loaded again soon after one goes. Up to kCachedRunBytes wait in all.
constexpr std::size_t kCommonRunBytes = std::size_t{256} << 10;
constexpr std::size_t kCachedRunBytes = std::size_t{256} << 20;

// Runs of 2 MiB or more are aligned to huge pages and their whole ones advised as such, as NumPy
// does for its large arrays: a big tree is then faulted in by the megabyte, not by the page.
// Throws std::bad_alloc.
void* allocateRun(std::size_t bytes);
// bytes: the size the run was allocated with.
void releaseRun(void* run, std::size_t bytes) noexcept;

// Advises the whole huge pages inside [memory, memory + bytes) as huge; only advice.
void adviseHugePagesInside(void* memory, std::size_t bytes) noexcept;

}  // namespace tavok
