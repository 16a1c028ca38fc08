// The most heap a stretch of code holds at once, counted through the sanitizer's allocation
// hooks, and the bound that a load must keep: 50 bytes per byte of its file (48 for the record
// of a one-byte node, 1 for the file itself) plus a constant for the unused end of the last run
// of records and one chunk of a streamed read.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "fuzz_finding.hpp"

namespace tavok::fuzzing {

constexpr std::size_t kLoadBytesPerFileByte = 50;
constexpr std::size_t kLoadConstantBytes = std::size_t{3} << 20;

class AllocationPeak {
public:
    // Call once, before the first measure.
    static void install() { __sanitizer_install_malloc_and_free_hooks(onAllocate, onFree); }

    // Starts a measure at what is held now.
    static void start() {
        base() = held().load();
        peak() = base();
    }
    static std::size_t sinceStart() { return static_cast<std::size_t>(peak().load() - base()); }

private:
    // Signed: blocks allocated before install are freed without having been counted.
    static std::atomic<long long>& held() {
        static std::atomic<long long> value{0};
        return value;
    }
    static std::atomic<long long>& peak() {
        static std::atomic<long long> value{0};
        return value;
    }
    static long long& base() {
        static long long value = 0;
        return value;
    }
    static void onAllocate(const volatile void*, std::size_t size) {
        const auto bytes = static_cast<long long>(size);
        const long long now = held().fetch_add(bytes) + bytes;
        long long high = peak().load();
        while (now > high && !peak().compare_exchange_weak(high, now)) {
        }
    }
    static void onFree(const volatile void* pointer) {
        if (pointer)
            held().fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer))));
    }
};

// Reports a finding when the measure begun by AllocationPeak::start passed the bound for a
// file of fileBytes bytes.
inline void checkLoadBudget(std::size_t fileBytes, const char* what) {
    const std::size_t used = AllocationPeak::sinceStart();
    if (used > kLoadBytesPerFileByte * fileBytes + kLoadConstantBytes)
        reportFinding(std::string(what) + " of " + std::to_string(fileBytes) + " bytes held " + std::to_string(used) +
                      " bytes of heap at once");
}

}  // namespace tavok::fuzzing
