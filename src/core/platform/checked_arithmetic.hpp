// Products of sizes that may not fit, checked in plain C++ so every compiler takes them.
#pragma once

#include <cstddef>
#include <limits>

namespace tavok {

// Sets product to a * b and returns false, or returns true when a * b does not fit a size_t.
inline bool multiplyOverflows(std::size_t a, std::size_t b, std::size_t* product) noexcept {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return true;
    *product = a * b;
    return false;
}

}  // namespace tavok
