// Copies into memory that will not be read again soon. Whole cache lines go out with streaming
// stores, which skip reading each line in before it is overwritten; on a large output that
// read is much of the memory traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavok {

inline void streamBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t count) noexcept {
#if defined(__SSE2__)
    constexpr std::size_t kLine = 64;
    // Bytes up to the first line boundary, and after the last one, are stored as usual: a line
    // only partly written here must be read in anyway.
    std::size_t head = (kLine - reinterpret_cast<std::uintptr_t>(out) % kLine) % kLine;
    if (head >= count) {
        std::memcpy(out, in, count);
        return;
    }
    std::memcpy(out, in, head);
    std::size_t done = head;
    for (; done + kLine <= count; done += kLine) {
        const auto* from = reinterpret_cast<const __m128i*>(in + done);
        auto* to = reinterpret_cast<__m128i*>(out + done);
        const __m128i a = _mm_loadu_si128(from);
        const __m128i b = _mm_loadu_si128(from + 1);
        const __m128i c = _mm_loadu_si128(from + 2);
        const __m128i d = _mm_loadu_si128(from + 3);
        _mm_stream_si128(to, a);
        _mm_stream_si128(to + 1, b);
        _mm_stream_si128(to + 2, c);
        _mm_stream_si128(to + 3, d);
    }
    std::memcpy(out + done, in + done, count - done);
#else
    std::memcpy(out, in, count);
#endif
}

// Streaming stores are ordered with later stores only once fenced.
inline void finishStreaming() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace tavok
