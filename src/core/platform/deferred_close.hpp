// Closing descriptors on a thread of their own. Closing the last descriptor of a file that was
// replaced frees the file's pages and blocks there and then: tens of milliseconds for a file of
// a hundred megabytes, which the caller need not wait for. The thread sleeps while nothing
// waits. Before the process forks, what waits is closed and the thread ends, so that neither
// the child nor the parent keeps either.
#pragma once

namespace tavok {

// Closes descriptor soon on another thread; at once on this one when no thread can be had.
void closeLater(int descriptor) noexcept;

}  // namespace tavok
