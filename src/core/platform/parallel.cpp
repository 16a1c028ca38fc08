#include "platform/parallel.hpp"

#include "platform/helper_pool.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace tavok {

namespace {
// Threads of this process's calls at work now, their callers included.
std::atomic<unsigned> busyThreads{0};
std::atomic<unsigned> callsHoldingShares{0};
std::atomic<unsigned> callsShort{0};
// Helpers that left their call's tasks to make room for calls beside it, counted among the
// busy threads until the call's tasks are done.
std::atomic<unsigned> helpersGivenWay{0};

// The tasks of one call, claimed in index order by the caller and its helpers. Once more threads
// are at work in the process than threadsAllowed, as many helpers as there are threads too many
// leave what is left to the callers: a call started beside this one then has a CPU to itself
// instead of sharing it with a helper, and the other helpers go on.
class SharedTasks final : public HelperJob {
public:
    using Task = std::function<void(std::size_t index, unsigned worker)>;
    SharedTasks(std::size_t taskCount, const Task& task, unsigned threadsAllowed) noexcept
        : taskCount_(taskCount), task_(task), threadsAllowed_(threadsAllowed) {}

    void help(unsigned worker) noexcept override {
        for (std::size_t index;;) {
            if (worker != 0 && giveWay()) return;
            if ((index = next_.fetch_add(1, std::memory_order_relaxed)) >= taskCount_) return;
            try {
                task_(index, worker);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failureLock_);
                if (index < failedIndex_) {
                    failedIndex_ = index;
                    failure_ = std::current_exception();
                }
                next_.store(taskCount_, std::memory_order_relaxed);
            }
        }
    }

    void rethrowFailure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

    // Once every helper is out: those that gave way count as busy no longer.
    void forgetHelpersGone() noexcept { helpersGivenWay.fetch_sub(helpersGone_, std::memory_order_relaxed); }

private:
    // Whether this helper is one too many, then counted as gone.
    bool giveWay() noexcept {
        unsigned gone = helpersGivenWay.load(std::memory_order_relaxed);
        for (;;) {
            const unsigned busy = busyThreads.load(std::memory_order_relaxed);
            if (busy <= gone || busy - gone <= threadsAllowed_) return false;
            if (helpersGivenWay.compare_exchange_weak(gone, gone + 1, std::memory_order_relaxed)) {
                helpersGone_.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
        }
    }

    const std::size_t taskCount_;
    const Task& task_;
    const unsigned threadsAllowed_;
    std::atomic<std::size_t> next_{0};
    std::atomic<unsigned> helpersGone_{0};
    std::mutex failureLock_;
    std::size_t failedIndex_ = SIZE_MAX;
    std::exception_ptr failure_;
};
}  // namespace

ThreadShare::ThreadShare(unsigned wanted) noexcept : extra_(0), short_(false) {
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
    short_ = extra < more;
    callsHoldingShares.fetch_add(1, std::memory_order_relaxed);
    if (short_) callsShort.fetch_add(1, std::memory_order_relaxed);
}

ThreadShare::~ThreadShare() {
    if (short_) callsShort.fetch_sub(1, std::memory_order_relaxed);
    callsHoldingShares.fetch_sub(1, std::memory_order_relaxed);
    busyThreads.fetch_sub(1 + extra_, std::memory_order_relaxed);
}

unsigned callsAtWork() noexcept { return callsHoldingShares.load(std::memory_order_relaxed); }

unsigned callsShortOfThreads() noexcept { return callsShort.load(std::memory_order_relaxed); }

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
    SharedTasks tasks(taskCount, task, std::max(threads, affinityCpus()));
    bool offered = true;
    try {
        offerToHelpers(tasks, threads - 1);
    } catch (const std::bad_alloc&) {
        offered = false;  // the caller works alone
    }
    tasks.help(0);
    if (offered) withdrawFromHelpers(tasks);
    tasks.forgetHelpersGone();
    tasks.rethrowFailure();
}

}  // namespace tavok
