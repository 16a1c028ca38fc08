// Work shared out among threads started for one call and joined before it returns: no pool
// outlives a call, so a process that forks afterwards has nothing running behind its back.
#pragma once

#include <cstddef>
#include <functional>

namespace tavok {

// The CPUs this process may run on (its affinity mask); at least 1.
unsigned affinityCpus() noexcept;

// How many threads a call asked for with `requested` (0 meaning every CPU of the affinity
// mask) gets for taskCount tasks: never more than the tasks, at least 1.
unsigned threadsFor(unsigned requested, std::size_t taskCount) noexcept;

// Runs task(index, worker) for every index below taskCount on `threads` threads, the caller's
// among them; worker (below threads) names the thread, for scratch kept per thread. Tasks are
// claimed in index order. If tasks throw, the others stop claiming and the exception of the
// lowest index that threw is rethrown after every thread has finished.
void runTasks(std::size_t taskCount, unsigned threads,
              const std::function<void(std::size_t index, unsigned worker)>& task);

}  // namespace tavok
