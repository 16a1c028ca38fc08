#include "platform/parallel.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tavok {

namespace {
// Threads of this process's calls at work now, their callers included.
std::atomic<unsigned> busyThreads{0};
}  // namespace

ThreadShare::ThreadShare(unsigned wanted) noexcept : extra_(0) {
    const unsigned more = wanted > 0 ? wanted - 1 : 0;
    const unsigned cpus = more > 0 ? affinityCpus() : 1;
    unsigned busy = busyThreads.load(std::memory_order_relaxed);
    unsigned extra = 0;
    do {
        // A call alone gets what it wants. Beside others, the caller works whatever they do, and
        // the threads it would add take only CPUs that none of them is using.
        const unsigned free = busy + 1 >= cpus ? 0 : cpus - busy - 1;
        extra = busy == 0 ? more : std::min(more, free);
    } while (!busyThreads.compare_exchange_weak(busy, busy + 1 + extra, std::memory_order_relaxed));
    extra_ = extra;
}

ThreadShare::~ThreadShare() { busyThreads.fetch_sub(1 + extra_, std::memory_order_relaxed); }

unsigned affinityCpus() noexcept {
#if defined(__linux__)
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&mask), 1));
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

unsigned threadsFor(unsigned requested, std::size_t taskCount) noexcept {
    const unsigned wanted = requested == 0 ? affinityCpus() : requested;
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(wanted, taskCount)));
}

void runTasks(std::size_t taskCount, unsigned threads,
              const std::function<void(std::size_t index, unsigned worker)>& task) {
    threads = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, taskCount)));
    if (threads == 1) {
        for (std::size_t index = 0; index < taskCount; ++index) task(index, 0);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex failureLock;
    std::size_t failedIndex = taskCount;
    std::exception_ptr failure;
    const auto work = [&](unsigned worker) {
        for (std::size_t index; (index = next.fetch_add(1, std::memory_order_relaxed)) < taskCount;) {
            try {
                task(index, worker);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failureLock);
                if (index < failedIndex) {
                    failedIndex = index;
                    failure = std::current_exception();
                }
                next.store(taskCount, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::thread> started;
    started.reserve(threads - 1);
    try {
        for (unsigned worker = 1; worker < threads; ++worker) started.emplace_back(work, worker);
    } catch (...) {
        // A thread that could not start leaves its share to the others.
    }
    work(0);
    for (std::thread& thread : started) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tavok
