/*
 * Mixes the length, then each whole eight-byte word, then the leftover bytes into one running
 * hash.
 */
#include "file/checksum.hpp"

#include <cstring>

namespace tavok {

namespace {

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) noexcept {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
    return hash ^ (hash >> 29);
}

}  // namespace

std::uint64_t checksum64(const std::uint8_t* bytes, std::size_t count, std::uint64_t seed) noexcept {
    // Without the count, the bytes 1 and 1, 0 would hash alike: both leave a last word of 1.
    std::uint64_t hash = mix(seed, count);
    for (; count >= 8; bytes += 8, count -= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes, 8);
        hash = mix(hash, word);
    }
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < count; ++i) last |= std::uint64_t{bytes[i]} << (8 * i);
    return mix(hash, last);
}

}  // namespace tavok
