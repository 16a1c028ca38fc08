// Raw memory for the large runs that hold a tree's records and bytes.
#pragma once

#include <cstddef>

namespace tavok {

// Runs of 2 MiB or more are aligned to and advised as huge pages, as NumPy does for its large
// arrays: a big tree is then faulted in by the megabyte, not by the page. Throws std::bad_alloc.
void* allocateRun(std::size_t bytes);
void releaseRun(void* run) noexcept;

}  // namespace tavok
