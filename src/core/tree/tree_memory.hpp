// The memory of one tree: the runs its records and bytes were carved from, and whatever else
// they point into (a file's buffer, the memory of subtrees built on other threads). It is freed
// as a whole, a run at a time, when the last tree that uses it goes.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/run_memory.hpp"

namespace tavok {

class TreeMemory {
public:
    TreeMemory() = default;
    TreeMemory(const TreeMemory&) = delete;
    TreeMemory& operator=(const TreeMemory&) = delete;
    ~TreeMemory() { releaseRuns(runs_.data(), runs_.size()); }

    // A new run of this many bytes that lives as long as this memory. Throws std::bad_alloc.
    void* addRun(std::size_t bytes) {
        // Room first, so that a run never exists without its owner.
        if (runs_.size() == runs_.capacity()) runs_.reserve(runs_.size() * 2 + 8);
        void* run = allocateRun(bytes);
        runs_.push_back({run, bytes});
        return run;
    }

    // Keeps owner alive as long as this memory.
    void keep(std::shared_ptr<const void> owner) { kept_.push_back(std::move(owner)); }

private:
    std::vector<RunToRelease> runs_;
    std::vector<std::shared_ptr<const void>> kept_;
};

}  // namespace tavok
