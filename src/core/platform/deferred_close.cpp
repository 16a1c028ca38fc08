#include "platform/deferred_close.hpp"

#if defined(_WIN32)
#include <io.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace tavok {

namespace {

struct Closer {
    std::mutex lock;
    std::condition_variable work;  // for the thread: a descriptor waits, or a fork comes
    std::vector<int> waiting;
    std::thread thread;  // sleeps between descriptors; ends before a fork
    bool ending = false;
};

// Never freed: its thread may still be closing while the process exits.
Closer* closer = nullptr;

void closeNow(int descriptor) noexcept {
#if defined(_WIN32)
    (void)_close(descriptor);
#else
    (void)close(descriptor);
#endif
}

void closeWaiting(Closer* state) noexcept {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "tavok closer");  // as top and /proc show it
#endif
    std::unique_lock<std::mutex> hold(state->lock);
    for (;;) {
        state->work.wait(hold, [state] { return state->ending || !state->waiting.empty(); });
        if (state->waiting.empty()) return;
        const int descriptor = state->waiting.back();
        state->waiting.pop_back();
        hold.unlock();
        closeNow(descriptor);
        hold.lock();
    }
}

#if !defined(_WIN32)
// A fork copies only the thread that calls it: the thread closes what waits and ends first, and
// the lock is held through the fork so that nothing new waits in the meantime.
void finishBeforeFork() noexcept {
    if (!closer) return;
    std::unique_lock<std::mutex> hold(closer->lock);
    if (closer->thread.joinable()) {
        closer->ending = true;
        closer->work.notify_one();
        hold.unlock();
        closer->thread.join();
        hold.lock();
        closer->ending = false;
    }
    // What came while the thread was ending.
    for (const int descriptor : closer->waiting) closeNow(descriptor);
    closer->waiting.clear();
    hold.release();
}

void carryOnAfterFork() noexcept {
    if (closer) closer->lock.unlock();
}
#endif

// Null when it could not be made: descriptors are then closed at once.
Closer* theCloser() noexcept {
    static Closer* const made = [] {
        closer = new (std::nothrow) Closer;
#if !defined(_WIN32)
        if (closer) pthread_atfork(finishBeforeFork, carryOnAfterFork, carryOnAfterFork);
#endif
        return closer;
    }();
    return made;
}

}  // namespace

void closeLater(int descriptor) noexcept {
    Closer* const state = theCloser();
    if (!state) return closeNow(descriptor);
    {
        const std::lock_guard<std::mutex> hold(state->lock);
        try {
            state->waiting.push_back(descriptor);
            if (state->thread.joinable()) state->work.notify_one();
            else state->thread = std::thread(closeWaiting, state);
            return;
        } catch (...) {  // no memory or no thread: the caller closes
            if (!state->waiting.empty() && state->waiting.back() == descriptor) state->waiting.pop_back();
        }
    }
    closeNow(descriptor);
}

}  // namespace tavok
