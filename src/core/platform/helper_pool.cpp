#include "platform/helper_pool.hpp"

#if defined(_MSC_VER)
#include <intrin.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "platform/parallel.hpp"
#include "platform/small_stack_thread.hpp"

namespace tavok {

namespace {

using Clock = std::chrono::steady_clock;

// A helper spins at most this long for the next call before it sleeps: longer than the gap
// between the calls of a stream.
constexpr auto kSpinForNextCall = std::chrono::milliseconds(1);
// Spinning is paid for by work: a helper earns this fraction of the time it spent in a job as
// time it may spin for the next, up to kSpinForNextCall, and a caller may spin for its helpers
// this fraction of the time its call has worked. A stream of short calls then spends at most
// an eighth more CPU time than its work, and a helper idle between rare calls sleeps at once.
constexpr unsigned kWorkPerSpin = 8;
// A spinning helper looks at the clock and the calls at work once in this many spins.
constexpr unsigned kSpinsBetweenLooks = 256;

struct Pool;

struct Helper {
    explicit Helper(Pool* state) noexcept : pool(state) {}
    Pool* const pool;
    std::optional<SmallStackThread> thread;  // started once the helper is among the pool's
};

struct Pool {
    std::mutex lock;
    std::vector<HelperJob*> offered;  // jobs that still take helpers
    std::vector<std::unique_ptr<Helper>> helpers;
    std::vector<const Helper*> ended;     // helpers that have left their loop, to be joined
    std::condition_variable wake;         // for sleeping helpers: a job is offered, or a fork comes
    std::condition_variable helpersLeft;  // for sleeping callers: a helper has left their job
    unsigned waiting = 0;                 // helpers not in a job, spinning or asleep
    unsigned sleeping = 0;
    bool forking = false;  // waiting helpers end at once
};

// Under the pool's lock: the helpers in their loop, in a job or waiting for one.
std::size_t helpersInTheirLoop(const Pool& state) noexcept { return state.helpers.size() - state.ended.size(); }

// Read by waiting helpers without the lock: whether they should take it and look.
std::atomic<unsigned> offeredJobs{0};
std::atomic<bool> forkComing{false};

// Never freed: helpers may still be waiting while the process exits.
Pool* pool = nullptr;

void pauseSpinning() noexcept {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_pause();
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Under the pool's lock, which an ended helper no longer needs: joins the helpers that ended.
void joinEndedHelpers(Pool& state) noexcept {
    for (const Helper* helper : state.ended) {
        const auto place = std::find_if(state.helpers.begin(), state.helpers.end(),
                                        [helper](const std::unique_ptr<Helper>& held) { return held.get() == helper; });
        (*place)->thread->join();
        state.helpers.erase(place);
    }
    state.ended.clear();
}

#if !defined(_WIN32)
// A fork copies only the thread that calls it: waiting helpers end and are joined first, so that
// the parent has no thread behind the caller's back that it did not have before its calls.
// Helpers in the job of a call still running on another thread end when that job is done.
void endWaitingHelpers() noexcept {
    if (!pool) return;
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->forking = true;
    forkComing.store(true, std::memory_order_release);
    pool->wake.notify_all();
    while (pool->waiting != 0) {
        hold.unlock();
        std::this_thread::yield();
        hold.lock();
    }
    joinEndedHelpers(*pool);
}

void letHelpersWaitAgain() noexcept {
    if (!pool) return;
    const std::lock_guard<std::mutex> hold(pool->lock);
    pool->forking = false;
    forkComing.store(false, std::memory_order_relaxed);
}

// The child has none of the helpers, and maybe a lock that one of them held: it starts afresh.
void startAfreshInChild() noexcept {
    pool = new (std::nothrow) Pool;
    offeredJobs.store(0, std::memory_order_relaxed);
    forkComing.store(false, std::memory_order_relaxed);
}
#endif

Pool* thePool() {
    static Pool* const first = [] {
        pool = new Pool;
#if !defined(_WIN32)
        pthread_atfork(endWaitingHelpers, letHelpersWaitAgain, startAfreshInChild);
#endif
        return pool;
    }();
    (void)first;
    if (!pool) throw std::bad_alloc();
    return pool;
}

// Under the pool's lock: the first offered job that takes a helper, joined, or null.
HelperJob* joinOfferedJob(Pool& state, unsigned& worker) {
    if (state.offered.empty()) return nullptr;
    HelperJob* job = state.offered.front();
    worker = ++job->joinedHelpers;
    if (--job->wantedHelpers == 0) {
        state.offered.erase(state.offered.begin());
        offeredJobs.fetch_sub(1, std::memory_order_relaxed);
    }
    job->helpersInside.fetch_add(1, std::memory_order_relaxed);
    --state.waiting;
    return job;
}

// Waits for an offered job and joins it, spinning while its allowance lasts and then asleep;
// null when the process is about to fork, the helper then counted out.
HelperJob* awaitJob(Pool& state, const Helper& self, unsigned cpus, unsigned& worker, Clock::duration& spinAllowance) {
    Clock::time_point stopSpinning = Clock::now() + spinAllowance;
    for (unsigned spin = 1;; ++spin) {
        const bool news =
            offeredJobs.load(std::memory_order_acquire) != 0 || forkComing.load(std::memory_order_acquire);
        if (news || spin % kSpinsBetweenLooks == 0) {
            std::unique_lock<std::mutex> hold(state.lock);
            // Beside calls that fill the CPUs, or that are short of threads because of others, a
            // spinning helper would only take time from them; between calls, one CPU is kept for
            // the next caller.
            if (!news && (Clock::now() >= stopSpinning || callsShortOfThreads() != 0 ||
                          std::max(callsAtWork(), 1u) + helpersInTheirLoop(state) > cpus)) {
                stopSpinning = Clock::time_point{};  // what was left of the allowance is gone
                ++state.sleeping;
                state.wake.wait(hold, [&state] { return state.forking || !state.offered.empty(); });
                --state.sleeping;
            }
            if (state.forking) {
                --state.waiting;
                state.ended.push_back(&self);
                return nullptr;
            }
            if (HelperJob* job = joinOfferedJob(state, worker)) {
                const Clock::time_point now = Clock::now();
                spinAllowance = stopSpinning > now ? stopSpinning - now : Clock::duration::zero();
                return job;
            }
            hold.unlock();
            // Other threads of its CPU go first: a Python thread between two calls, say.
            std::this_thread::yield();
            continue;
        }
        pauseSpinning();
    }
}

void helperLoop(void* self) noexcept {
    const Helper& helper = *static_cast<const Helper*>(self);
    Pool* const state = helper.pool;
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "tavok helper");  // as top and /proc show it
#endif
    // The C++ runtime's thread-local state (what a throw counts its exceptions in) is allocated
    // at a thread's first touch when the runtime was loaded with the module. Touched at the first
    // throw, in a process out of memory, that allocation fails and the process aborts instead of
    // raising MemoryError: it is touched here, as the helper starts (through a volatile, since
    // the call is pure and would otherwise be left out).
    volatile const int uncaught = std::uncaught_exceptions();
    (void)uncaught;
    const unsigned cpus = affinityCpus();
    unsigned worker = 0;
    Clock::duration spinAllowance = Clock::duration::zero();
    while (HelperJob* job = awaitJob(*state, helper, cpus, worker, spinAllowance)) {
        const Clock::time_point joined = Clock::now();
        job->help(worker);
        spinAllowance =
            std::min<Clock::duration>(spinAllowance + (Clock::now() - joined) / kWorkPerSpin, kSpinForNextCall);
        const std::lock_guard<std::mutex> hold(state->lock);
        ++state->waiting;
        const bool callerAsleep = job->callerAsleep;
        // The last touch of the job: its caller may return as soon as it sees this.
        job->helpersInside.fetch_sub(1, std::memory_order_release);
        if (callerAsleep) state->helpersLeft.notify_all();
    }
}

}  // namespace

void offerToHelpers(HelperJob& job, unsigned helpers) {
    Pool* const state = thePool();
    bool asleep = false;
    {
        const std::lock_guard<std::mutex> hold(state->lock);
        joinEndedHelpers(*state);
        // Room for every helper this call may start, and for each to note its end without allocating.
        state->helpers.reserve(state->helpers.size() + helpers);
        state->ended.reserve(state->helpers.capacity());
        state->offered.push_back(&job);
        job.wantedHelpers = helpers;
        job.offeredAt = Clock::now().time_since_epoch();
        offeredJobs.fetch_add(1, std::memory_order_release);
        // Threads are started under the lock, so that a helper that ends at once is found among them.
        for (unsigned covered = state->waiting; covered < helpers; ++covered) {
            try {
                state->helpers.push_back(std::make_unique<Helper>(state));
                try {
                    state->helpers.back()->thread.emplace(helperLoop, state->helpers.back().get());
                } catch (...) {
                    state->helpers.pop_back();
                    throw;
                }
            } catch (...) {
                break;  // those that could not start leave their share to the caller and the others
            }
            ++state->waiting;
        }
        asleep = state->sleeping != 0;
    }
    if (asleep) state->wake.notify_all();
}

void withdrawFromHelpers(HelperJob& job) noexcept {
    Pool* const state = pool;
    {
        const std::lock_guard<std::mutex> hold(state->lock);
        const auto place = std::find(state->offered.begin(), state->offered.end(), &job);
        if (place != state->offered.end()) {
            state->offered.erase(place);
            offeredJobs.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    const Clock::time_point offeredAt{job.offeredAt};
    Clock::time_point stopSpinning{};
    for (unsigned spin = 1; job.helpersInside.load(std::memory_order_acquire) != 0; ++spin) {
        if (spin % kSpinsBetweenLooks != 0) {
            pauseSpinning();
            continue;
        }
        if (stopSpinning == Clock::time_point{}) {
            const Clock::time_point now = Clock::now();
            stopSpinning = now + std::min<Clock::duration>((now - offeredAt) / kWorkPerSpin, kSpinForNextCall);
        }
        // A helper that shares its CPU with a call short of threads may be waiting for that CPU:
        // spinning would keep from it the one the caller frees by sleeping.
        if (callsShortOfThreads() != 0 || Clock::now() >= stopSpinning) {
            std::unique_lock<std::mutex> hold(state->lock);
            job.callerAsleep = true;
            state->helpersLeft.wait(hold, [&job] { return job.helpersInside.load(std::memory_order_relaxed) == 0; });
            return;
        }
    }
}

}  // namespace tavok
