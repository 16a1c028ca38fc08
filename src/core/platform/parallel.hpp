// Work shared out among the caller's thread and helpers (platform/helper_pool.hpp), which wait
// between calls and end before the process forks.
#pragma once

#include <cstddef>
#include <functional>

namespace tavok {

// The CPUs this process may run on (its affinity mask); at least 1.
unsigned affinityCpus() noexcept;

// How many threads a call asked for with `requested` (0 meaning every CPU of the affinity
// mask) gets for taskCount tasks: never more than the tasks, at least 1.
unsigned threadsFor(unsigned requested, std::size_t taskCount) noexcept;

// The threads of one call: as many as it wants (its request, already fitted to its work) when
// it is the only call of this process at work, else no more than the CPUs of the affinity mask
// that the others leave free, and never fewer than the caller's own. Held for as long as the call works, so that calls
// made side by side from several threads share the CPUs out instead of starting more threads than there are CPUs.
class ThreadShare {
public:
    explicit ThreadShare(unsigned wanted) noexcept;
    ~ThreadShare();
    ThreadShare(const ThreadShare&) = delete;
    ThreadShare& operator=(const ThreadShare&) = delete;

    unsigned threads() const noexcept { return 1 + extra_; }

private:
    unsigned extra_;
    bool short_;
};

// The calls holding a ThreadShare now, and those among them that got fewer threads than they
// wanted because others were at work.
unsigned callsAtWork() noexcept;
unsigned callsShortOfThreads() noexcept;

// Runs task(index, worker) for every index below taskCount on `threads` threads, the caller's
// among them; worker (below threads) names the thread, for scratch kept per thread. Tasks are
// claimed in index order: a helper that comes late finds what is left, or nothing. If tasks
// throw, the others stop claiming and the exception of the lowest index that threw is rethrown
// after every thread has finished.
void runTasks(std::size_t taskCount, unsigned threads,
              const std::function<void(std::size_t index, unsigned worker)>& task);

}  // namespace tavok
