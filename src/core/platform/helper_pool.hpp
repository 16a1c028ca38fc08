// Helpers for the tasks of a call: threads that work beside the caller and, once their call is
// done, spin for a moment waiting for the next one before they sleep, for as long as their work
// has paid for (an eighth of it, at most a millisecond). A stream of calls finds them awake. Starting a thread for each
// call, or waking one that sleeps, costs the time an idle CPU takes to come back, a tenth of a millisecond or more on a
// virtual machine, twice a call: once to start the helper and once to wake the caller that waits for it.
//
// A helper stops spinning at once when the calls at work, their helpers and it would be more
// than the CPUs, or when a call got fewer threads than it wanted. Before the process forks, the helpers not at work
// end, so that it forks with the threads it had before its calls, and the child starts its own.
#pragma once

#include <atomic>
#include <chrono>

namespace tavok {

// Work that helpers may join while it is offered.
class HelperJob {
public:
    // A helper's share of the work; worker numbers the helpers of this job from 1.
    virtual void help(unsigned worker) noexcept = 0;

    // Kept by the pool: the helpers the job still takes, those that joined it, and whether its
    // caller sleeps until they have left (under the pool's lock); the helpers inside help() now.
    unsigned wantedHelpers = 0;
    unsigned joinedHelpers = 0;
    bool callerAsleep = false;
    std::atomic<unsigned> helpersInside{0};
    // When the job was offered, on the steady clock: the caller's spin for its helpers is paid
    // for by the time the call has worked since.
    std::chrono::steady_clock::duration offeredAt{};

protected:
    HelperJob() = default;
    ~HelperJob() = default;
};

// Offers job to `helpers` helpers, starting threads for those that no waiting helper covers.
// Helpers may join it until it is withdrawn. Throws std::bad_alloc before anything is offered.
void offerToHelpers(HelperJob& job, unsigned helpers);

// Takes job back: no helper joins it after this, and it returns once every helper that joined
// has left help().
void withdrawFromHelpers(HelperJob& job) noexcept;

}  // namespace tavok
