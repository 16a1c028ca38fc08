// Copies and comparisons of a few bytes are the common case for pixel rows; a library call
// costs more than the work itself there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavok {

inline void copyBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t count) noexcept {
    if (count > 16 && count <= 32) {
        // Two overlapping 16-byte pieces cover any length from 16 to 32.
        std::uint8_t head[16];
        std::uint8_t tail[16];
        std::memcpy(head, in, 16);
        std::memcpy(tail, in + count - 16, 16);
        std::memcpy(out, head, 16);
        std::memcpy(out + count - 16, tail, 16);
    } else if (count >= 8 && count <= 16) {
        // Two overlapping words cover any length from 8 to 16.
        std::uint64_t head;
        std::uint64_t tail;
        std::memcpy(&head, in, 8);
        std::memcpy(&tail, in + count - 8, 8);
        std::memcpy(out, &head, 8);
        std::memcpy(out + count - 8, &tail, 8);
    } else if (count >= 4 && count < 8) {
        std::uint32_t head;
        std::uint32_t tail;
        std::memcpy(&head, in, 4);
        std::memcpy(&tail, in + count - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + count - 4, &tail, 4);
    } else if (count < 4) {
        for (std::size_t i = 0; i < count; ++i) out[i] = in[i];
    } else {
        std::memcpy(out, in, count);
    }
}

// Whether count bytes at a and at b are the same, in pieces as copyBytes copies them.
inline bool equalBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) noexcept {
    if (count > 16 && count <= 32) {
        return std::memcmp(a, b, 16) == 0 && std::memcmp(a + count - 16, b + count - 16, 16) == 0;
    } else if (count >= 8 && count <= 16) {
        std::uint64_t headA, headB, tailA, tailB;
        std::memcpy(&headA, a, 8);
        std::memcpy(&headB, b, 8);
        std::memcpy(&tailA, a + count - 8, 8);
        std::memcpy(&tailB, b + count - 8, 8);
        return ((headA ^ headB) | (tailA ^ tailB)) == 0;
    } else if (count >= 4 && count < 8) {
        std::uint32_t headA, headB, tailA, tailB;
        std::memcpy(&headA, a, 4);
        std::memcpy(&headB, b, 4);
        std::memcpy(&tailA, a + count - 4, 4);
        std::memcpy(&tailB, b + count - 4, 4);
        return ((headA ^ headB) | (tailA ^ tailB)) == 0;
    } else if (count < 4) {
        for (std::size_t i = 0; i < count; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    return std::memcmp(a, b, count) == 0;
}

}  // namespace tavok
