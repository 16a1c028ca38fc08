/*
 * Starts and joins one helper thread, through std::thread on Windows and pthreads elsewhere. With
 * pthreads the new thread gets the object itself and reads its function and argument from there,
 * so the object must outlive the thread's start.
 */
#include "platform/small_stack_thread.hpp"

#if !defined(_WIN32)
#include <algorithm>
#include <climits>
#include <system_error>
#endif

namespace tavok {

#if defined(_WIN32)

SmallStackThread::SmallStackThread(void (*entry)(void*), void* argument) : thread_(entry, argument) {}

void SmallStackThread::join() noexcept { thread_.join(); }

#else

namespace {

void throwIfFailed(int error) {
    if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start a helper thread");
}

}  // namespace

SmallStackThread::SmallStackThread(void (*entry)(void*), void* argument) : entry_(entry), argument_(argument) {
    pthread_attr_t attributes;
    throwIfFailed(pthread_attr_init(&attributes));
    // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, hence the larger of the
    // two.
    int error =
        pthread_attr_setstacksize(&attributes, std::max(kSmallStackBytes, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
    if (error == 0) error = pthread_create(&thread_, &attributes, run, this);
    // Destroyed before the error is thrown, so that a failed start does not leak the attributes.
    pthread_attr_destroy(&attributes);
    throwIfFailed(error);
}

void* SmallStackThread::run(void* self) noexcept {
    const auto* const thread = static_cast<const SmallStackThread*>(self);
    thread->entry_(thread->argument_);
    return nullptr;
}

void SmallStackThread::join() noexcept { pthread_join(thread_, nullptr); }

#endif

}  // namespace tavok
