// A thread with a small stack, for helpers. std::thread takes the system's default, on Linux the
// stack limit, 8 MiB as a rule: every thread's stack counts against a capped address space, and
// a helper per CPU on a machine of many would fill a cap meant for the image and its tree.
#pragma once

#include <cstddef>
#if defined(_WIN32)
#include <thread>
#else
#include <pthread.h>
#endif

namespace tavok {

// What a helper's work needs: the core's work does not recurse deeper than a tree's levels, and
// its largest frames on the stack hold a few kilobytes.
constexpr std::size_t kSmallStackBytes = std::size_t{1} << 20;

class SmallStackThread {
public:
    // Starts entry(argument) on a new thread of kSmallStackBytes of stack; throws
    // std::system_error or std::bad_alloc when none could start.
    SmallStackThread(void (*entry)(void*), void* argument);
    // The thread runs on this object's fields: it neither moves nor copies.
    SmallStackThread(const SmallStackThread&) = delete;
    SmallStackThread& operator=(const SmallStackThread&) = delete;

    // Waits for the thread to end; called once, before the object goes.
    void join() noexcept;

private:
#if defined(_WIN32)
    std::thread thread_;  // Windows sets aside 1 MiB for a thread's stack already
#else
    static void* run(void* self) noexcept;
    void (*entry_)(void*);
    void* argument_;
    pthread_t thread_{};
#endif
};

}  // namespace tavok
