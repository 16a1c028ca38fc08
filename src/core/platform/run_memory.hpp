// Raw memory for the large runs that hold a tree's records and bytes.
#pragma once

#include <cstddef>

namespace tavok {

// The size of most runs of a large tree. Freed runs of this size wait for the next tree instead
// of going back to the system, which would clear each of their pages again when they come back:
// trees are often built or loaded again soon after one goes. Up to kCachedRunBytes wait in all;
// the pages of those beyond go back to the system as the tree goes.
constexpr std::size_t kCommonRunBytes = std::size_t{256} << 10;
constexpr std::size_t kCachedRunBytes = std::size_t{256} << 20;

// Where the system maps pages, runs of kCommonRunBytes are carved from mappings of many of them,
// aligned to huge pages and advised as such, and runs of 2 MiB or more are mapped on their own
// the same way, as NumPy does for its large arrays: a big tree is then faulted in by the
// megabyte, not by the page, and with a few calls to the system. Smaller runs come from the C
// library's heap. Throws std::bad_alloc.
void* allocateRun(std::size_t bytes);

struct RunToRelease {
    void* memory;
    std::size_t bytes;  // the size the run was allocated with
};

// Releases the runs of a tree as a whole: what does not wait for the next tree goes back to the
// system, the heap's free memory too once enough of it was freed.
void releaseRuns(const RunToRelease* runs, std::size_t count) noexcept;

// Advises the whole huge pages inside [memory, memory + bytes) as huge; only advice.
void adviseHugePagesInside(void* memory, std::size_t bytes) noexcept;

}  // namespace tavok
