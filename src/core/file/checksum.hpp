// A quick 64-bit checksum that notices accidental changes (a stale or damaged copy), not
// deliberate ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavok {

// The checksum of count bytes, carrying on from seed (the checksum of the bytes before them,
// when they come in pieces of whole words).
std::uint64_t checksum64(const std::uint8_t* bytes, std::size_t count, std::uint64_t seed = 0) noexcept;

}  // namespace tavok
