/*
 * Computes energy ranges, channel sums and byte sums of pixels with SSE4.1, in quads of four
 * pixels or registers of 16 bytes. For several channels, a cursor feeds groups of quads to an
 * integer pass over sums of squared channels, and pixelEnergy then runs on one pixel of a uniform
 * group or on the pixels tied for the lowest or highest sum. Single-channel rows are ranked by
 * byte value and turned into energies through kSquares at the end. Processors without SSE4.1
 * cannot run these instructions, so simdStatisticsAvailable() has to be asked first.
 */
#include "simd_statistics.hpp"

#ifdef TAVOK_HAS_SIMD_STATISTICS
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "pixel_energy.hpp"

// Enables SSE4.1 for single functions instead of the whole translation unit. A helper that uses
// such intrinsics needs it too, or the compiler refuses to inline them there.
#define TAVOK_SSE41 __attribute__((target("sse4.1")))

namespace tavok {

namespace {

// Four pixels of C channels, from byte 0 of the register.
template <std::size_t C>
TAVOK_SSE41 inline __m128i loadFourPixels(const std::uint8_t* pixels) {
    if constexpr (C == 2) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels));
    // Three channels fill 12 bytes. Reading exactly 8 + 4 keeps the load inside the quad, where a
    // 16-byte load could run past the end of the last row; memcpy allows any alignment.
    if constexpr (C == 3) {
        std::int32_t tail;
        std::memcpy(&tail, pixels + 8, 4);
        return _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels)), tail, 2);
    }
    if constexpr (C == 4) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
}

template <std::size_t C>
TAVOK_SSE41 inline void storeFourPixels(std::uint8_t* out, __m128i four) {
    if constexpr (C == 2) _mm_storel_epi64(reinterpret_cast<__m128i*>(out), four);
    // Writes exactly 12 bytes: a 16-byte store would spill 4 bytes beyond the quad, past the end
    // of out for the last one.
    if constexpr (C == 3) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), four);
        const std::int32_t tail = _mm_extract_epi32(four, 2);
        std::memcpy(out + 8, &tail, 4);
    }
    if constexpr (C == 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), four);
}

// The shuffle index of channel k of pixel p; -1 makes a zero byte.
constexpr char channelByte(std::size_t C, std::size_t p, std::size_t k) {
    // With C = 3, channel 1 of pixel 2 is byte 2 * 3 + 1 = 7, while k = 3 has no channel and gives
    // -1.
    return k < C ? static_cast<char>(p * C + k) : static_cast<char>(-1);
}

// Each pixel's channels k and k + 1 as the two 16-bit halves of its 32-bit lane.
template <std::size_t C, std::size_t k>
TAVOK_SSE41 inline __m128i channelPairs(__m128i four) {
    // The -1 after each channel index zero-extends the byte to 16 bits, so values stay within 0 to
    // 255 and are never negative as signed halves.
    const __m128i order = _mm_setr_epi8(
        channelByte(C, 0, k), -1, channelByte(C, 0, k + 1), -1, channelByte(C, 1, k), -1, channelByte(C, 1, k + 1), -1,
        channelByte(C, 2, k), -1, channelByte(C, 2, k + 1), -1, channelByte(C, 3, k), -1, channelByte(C, 3, k + 1), -1);
    return _mm_shuffle_epi8(four, order);
}

// The sum of squared channels of each pixel, one per 32-bit lane. A pixel (3, 4, 12) gives 9 + 16
// = 25 from the first pair and 144 + 0 from the second, 169 in all. Four channels reach at most 4
// * 65025 = 260100, far from overflowing a lane.
template <std::size_t C>
TAVOK_SSE41 inline __m128i squareSums(__m128i four) {
    const __m128i first = channelPairs<C, 0>(four);
    __m128i sums = _mm_madd_epi16(first, first);
    if constexpr (C > 2) {
        const __m128i second = channelPairs<C, 2>(four);
        sums = _mm_add_epi32(sums, _mm_madd_epi16(second, second));
    }
    return sums;
}

// Each pixel's bytes in its own 32-bit lane: equal lanes, equal pixels.
template <std::size_t C>
TAVOK_SSE41 inline __m128i pixelKeys(__m128i four) {
    if constexpr (C == 4) {
        return four;
    } else {
        // With two channels, the index for channel 2 is -1 as well, so the upper two bytes of each
        // key are zero and cannot disturb the comparison.
        const __m128i order = _mm_setr_epi8(
            channelByte(C, 0, 0), channelByte(C, 0, 1), channelByte(C, 0, 2), -1, channelByte(C, 1, 0),
            channelByte(C, 1, 1), channelByte(C, 1, 2), -1, channelByte(C, 2, 0), channelByte(C, 2, 1),
            channelByte(C, 2, 2), -1, channelByte(C, 3, 0), channelByte(C, 3, 1), channelByte(C, 3, 2), -1);
        return _mm_shuffle_epi8(four, order);
    }
}

TAVOK_SSE41 inline std::uint32_t lowestLane(__m128i lanes) {
    // 0x4E swaps the 64-bit halves and 0xB1 the neighbours within each half. Lanes (7, 3, 9, 5)
    // become (7, 3, 7, 3) and then 3 everywhere, so reading lane 0 is enough.
    lanes = _mm_min_epu32(lanes, _mm_shuffle_epi32(lanes, 0x4E));
    lanes = _mm_min_epu32(lanes, _mm_shuffle_epi32(lanes, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes));
}

TAVOK_SSE41 inline std::uint32_t highestLane(__m128i lanes) {
    lanes = _mm_max_epu32(lanes, _mm_shuffle_epi32(lanes, 0x4E));
    lanes = _mm_max_epu32(lanes, _mm_shuffle_epi32(lanes, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes));
}

// One bit per 32-bit lane that is all ones.
TAVOK_SSE41 inline std::uint64_t laneBits(__m128i lanes) {
    // Takes the top bit of each lane, with lane i going to bit i, so the bit number is the pixel's
    // number within its quad.
    return static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(lanes)));
}

// Quads (four pixels) measured together: their sums fit one 64-bit mask of ties.
constexpr std::size_t kGroupQuads = 16;

// Walks rows of whole quads, one quad after another.
struct QuadCursor {
    const std::uint8_t* row;
    std::ptrdiff_t stride;
    std::size_t quadsPerRow;
    std::size_t quadInRow;

    // Returns the current quad and steps on. After the last quad of a row it jumps by stride from
    // the row's start, so padding between rows is never read. It needs quadsPerRow of at least 1,
    // as the wrap test would otherwise never match.
    const std::uint8_t* next(std::size_t quadBytes) {
        const std::uint8_t* quad = row + quadInRow * quadBytes;
        if (++quadInRow == quadsPerRow) {
            quadInRow = 0;
            row += stride;
        }
        return quad;
    }
};

// The energy range of the next count quads (at most kGroupQuads), packed into out if not null.
template <std::size_t C>
TAVOK_SSE41 EnergyRange measureGroup(QuadCursor& cursor, std::size_t count, std::uint8_t* out) {
    // count must be at least 1, because quads[0] and firstKey come from the first round, and at
    // most kGroupQuads, the size of the arrays.
    constexpr std::size_t quadBytes = 4 * C;
    __m128i sums[kGroupQuads];
    const std::uint8_t* quads[kGroupQuads];
    // All ones is the largest unsigned value, so the first quad replaces it; the unsigned minimum
    // matters here, since a signed one would read it as -1.
    __m128i low = _mm_set1_epi32(-1);
    __m128i high = _mm_setzero_si128();
    __m128i sameAsFirst = _mm_set1_epi32(-1);
    __m128i firstKey = _mm_setzero_si128();
    for (std::size_t q = 0; q < count; ++q) {
        const std::uint8_t* quad = cursor.next(quadBytes);
        const __m128i four = loadFourPixels<C>(quad);
        if (out) {
            storeFourPixels<C>(out + q * quadBytes, four);
            // From here on the quad is looked up in its packed copy, which holds the same bytes.
            quad = out + q * quadBytes;
        }
        quads[q] = quad;
        sums[q] = squareSums<C>(four);
        low = _mm_min_epu32(low, sums[q]);
        high = _mm_max_epu32(high, sums[q]);
        const __m128i keys = pixelKeys<C>(four);
        // Spreads pixel 0 of the first quad over all four lanes, so every later pixel is compared
        // with that single one.
        if (q == 0) firstKey = _mm_shuffle_epi32(keys, 0);
        sameAsFirst = _mm_and_si128(sameAsFirst, _mm_cmpeq_epi32(keys, firstKey));
    }
    // Without this exit a uniform group would tie everywhere and cost up to 64 pixelEnergy calls
    // in each of the loops below.
    if (_mm_movemask_epi8(sameAsFirst) == 0xFFFF) {
        // All pixels alike, common in flat areas: one energy is everybody's.
        const float energy = pixelEnergy<C>(quads[0]);
        return {energy, energy};
    }
    const __m128i lowest = _mm_set1_epi32(static_cast<int>(lowestLane(low)));
    const __m128i highest = _mm_set1_epi32(static_cast<int>(highestLane(high)));
    // The integer sums only pick candidates; the returned values come from pixelEnergy. This
    // relies on a larger square sum never giving a smaller energy, while pixels with equal sums
    // may still differ, so all ties are evaluated.
    std::uint64_t tiedLow = 0;
    std::uint64_t tiedHigh = 0;
    for (std::size_t q = 0; q < count; ++q) {
        // Quad q owns bits 4q to 4q + 3. laneBits returns 64 bits because the shift reaches 60 for
        // the last quad.
        tiedLow |= laneBits(_mm_cmpeq_epi32(sums[q], lowest)) << (4 * q);
        tiedHigh |= laneBits(_mm_cmpeq_epi32(sums[q], highest)) << (4 * q);
    }
    EnergyRange range{kAboveAnyEnergy, 0.0f};
    // Each round clears the lowest set bit. Bit 14 means quad 14 / 4 = 3 and pixel 14 % 4 = 2,
    // which starts at byte 6 of the quad when C is 3.
    for (; tiedLow != 0; tiedLow &= tiedLow - 1) {
        const auto pixel = static_cast<std::size_t>(__builtin_ctzll(tiedLow));
        range.low = std::min(range.low, pixelEnergy<C>(quads[pixel / 4] + pixel % 4 * C));
    }
    for (; tiedHigh != 0; tiedHigh &= tiedHigh - 1) {
        const auto pixel = static_cast<std::size_t>(__builtin_ctzll(tiedHigh));
        range.high = std::max(range.high, pixelEnergy<C>(quads[pixel / 4] + pixel % 4 * C));
    }
    return range;
}

// Splits the rows into groups that may run across row ends: 2 rows of 40 pixels are 20 quads,
// measured as 16 (10 from the first row, 6 from the second) and then 4. rowPixels must be a
// multiple of 4, since the division drops any remainder.
template <std::size_t C>
TAVOK_SSE41 EnergyRange measureRows(const std::uint8_t* source, std::ptrdiff_t stride, std::size_t rows,
                                    std::size_t rowPixels, std::uint8_t* out) {
    QuadCursor cursor{source, stride, rowPixels / 4, 0};
    // With no quads at all this starting range is returned unchanged.
    EnergyRange range{kAboveAnyEnergy, 0.0f};
    for (std::size_t left = rows * (rowPixels / 4); left != 0;) {
        const std::size_t count = std::min(left, kGroupQuads);
        range.widen(measureGroup<C>(cursor, count, out));
        if (out) out += count * 4 * C;
        left -= count;
    }
    return range;
}

// Quads added up in 16-bit lanes before those could overflow (256 * 255 < 65536).
constexpr std::size_t kQuadsPerPartialSum = 256;

template <std::size_t C>
TAVOK_SSE41 void channelSumsOf(const std::uint8_t* pixels, std::size_t pixelCount, std::uint64_t* sums) {
    // The 64-bit totals take over after each block of at most 256 quads, so the narrow lanes
    // restart from zero and the pixel count is not bound by their width.
    std::uint64_t total[4] = {};
    for (std::size_t quads = pixelCount / 4; quads != 0;) {
        const std::size_t count = std::min(quads, kQuadsPerPartialSum);
        // Lanes 0 and 1 of each pixel's 32-bit lane add up channels 0 and 1; the second
        // register channels 2 and 3.
        __m128i first = _mm_setzero_si128();
        // Stays zero for two channels; the additions below then produce zeros for channels 2 and
        // 3, which are not copied out.
        __m128i second = _mm_setzero_si128();
        for (std::size_t q = 0; q < count; ++q, pixels += 4 * C) {
            const __m128i four = loadFourPixels<C>(pixels);
            first = _mm_add_epi16(first, channelPairs<C, 0>(four));
            if constexpr (C > 2) second = _mm_add_epi16(second, channelPairs<C, 2>(four));
        }
        // Channel k's partial sums sit in 16-bit lanes k, k + 2, ... of its register: widen
        // them to 32 bits and add them up, channels 0 to 3 in the four lanes of one register.
        const __m128i low = _mm_set1_epi32(0xFFFF);
        // The mask keeps the even channel and the shift moves down the odd one. The first round of
        // hadd leaves two partial sums per channel, and the last joins them into one lane each, at
        // most 4 * 65280 = 261120.
        const __m128i pair01 = _mm_hadd_epi32(_mm_and_si128(first, low), _mm_srli_epi32(first, 16));
        const __m128i pair23 = _mm_hadd_epi32(_mm_and_si128(second, low), _mm_srli_epi32(second, 16));
        alignas(16) std::uint32_t channel[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(channel), _mm_hadd_epi32(pair01, pair23));
        for (std::size_t k = 0; k < C; ++k) total[k] += channel[k];
        quads -= count;
    }
    // Overwrites exactly C entries of sums; earlier contents are not added to.
    std::copy(total, total + C, sums);
}

// Lowest and highest byte lanes, folded down to byte 0.
TAVOK_SSE41 inline std::uint8_t lowestByte(__m128i bytes) {
    // The shifts bring zeros in from the top, which spoil the minimum in the upper bytes. Byte 0
    // stays right because each step halves the distance: 8, 4, 2, 1 only ever fold bytes that are
    // still valid into it.
    bytes = _mm_min_epu8(bytes, _mm_srli_si128(bytes, 8));
    bytes = _mm_min_epu8(bytes, _mm_srli_si128(bytes, 4));
    bytes = _mm_min_epu8(bytes, _mm_srli_si128(bytes, 2));
    bytes = _mm_min_epu8(bytes, _mm_srli_si128(bytes, 1));
    return static_cast<std::uint8_t>(_mm_cvtsi128_si32(bytes));
}

TAVOK_SSE41 inline std::uint8_t highestByte(__m128i bytes) {
    bytes = _mm_max_epu8(bytes, _mm_srli_si128(bytes, 8));
    bytes = _mm_max_epu8(bytes, _mm_srli_si128(bytes, 4));
    bytes = _mm_max_epu8(bytes, _mm_srli_si128(bytes, 2));
    bytes = _mm_max_epu8(bytes, _mm_srli_si128(bytes, 1));
    return static_cast<std::uint8_t>(_mm_cvtsi128_si32(bytes));
}

}  // namespace

bool simdStatisticsAvailable() noexcept {
    // The processor is asked on the first call and the answer is kept; initialisation of a local
    // static is thread-safe.
    static const bool available = __builtin_cpu_supports("sse4.1");
    return available;
}

EnergyRange measureRowsBySquareSums(const std::uint8_t* source, std::ptrdiff_t stride, std::size_t rows,
                                    std::size_t rowPixels, std::size_t channels, std::uint8_t* out) noexcept {
    // Turns the run-time channel count into the template argument. Any value other than 2 or 3 is
    // read as four channels, so the caller has to keep to 2, 3 or 4.
    switch (channels) {
        case 2: return measureRows<2>(source, stride, rows, rowPixels, out);
        case 3: return measureRows<3>(source, stride, rows, rowPixels, out);
        default: return measureRows<4>(source, stride, rows, rowPixels, out);
    }
}

TAVOK_SSE41 EnergyRange measureGreyRows(const std::uint8_t* source, std::ptrdiff_t stride, std::size_t rows,
                                        std::size_t rowBytes, std::uint8_t* out) noexcept {
    // Every byte starts at 255 for the minimum and at 0 for the maximum, so the first bytes seen
    // replace them.
    __m128i low = _mm_set1_epi8(-1);
    __m128i high = _mm_setzero_si128();
    std::size_t y = 0;
    // Narrow rows are gathered from several rows to fill a register. Rows left over fall through
    // to the general loop, with y, source and out already advanced: 6 rows of 4 bytes take one
    // register of four rows and then two single rows.
    if (rowBytes == 4) {
        // Rows of 4 bytes, four to a register.
        for (; y + 4 <= rows; y += 4, source += 4 * stride, out += 16) {
            std::int32_t words[4];
            for (std::size_t i = 0; i < 4; ++i) std::memcpy(&words[i], source + static_cast<std::ptrdiff_t>(i) * stride, 4);
            const __m128i four = _mm_setr_epi32(words[0], words[1], words[2], words[3]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), four);
            low = _mm_min_epu8(low, four);
            high = _mm_max_epu8(high, four);
        }
    } else if (rowBytes == 8) {
        // Rows of 8 bytes, two to a register.
        for (; y + 2 <= rows; y += 2, source += 2 * stride, out += 16) {
            const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source));
            const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + stride));
            const __m128i pair = _mm_unpacklo_epi64(first, second);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), pair);
            low = _mm_min_epu8(low, pair);
            high = _mm_max_epu8(high, pair);
        }
    }
    for (; y < rows; ++y, source += stride, out += rowBytes) {
        std::size_t x = 0;
        for (; x + 16 <= rowBytes; x += 16) {
            const __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), piece);
            low = _mm_min_epu8(low, piece);
            high = _mm_max_epu8(high, piece);
        }
        // Shorter pieces are repeated across the register, so its other lanes change nothing.
        for (; x + 8 <= rowBytes; x += 8) {
            const __m128i piece = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + x));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), piece);
            const __m128i repeated = _mm_unpacklo_epi64(piece, piece);
            low = _mm_min_epu8(low, repeated);
            high = _mm_max_epu8(high, repeated);
        }
        // Moves 4 bytes at a time, so rowBytes must be a multiple of 4 or the last step would
        // reach past the row. A row of 28 bytes goes as 16 + 8 + 4.
        for (; x < rowBytes; x += 4) {
            std::int32_t word;
            std::memcpy(&word, source + x, 4);
            std::memcpy(out + x, &word, 4);
            const __m128i repeated = _mm_set1_epi32(word);
            low = _mm_min_epu8(low, repeated);
            high = _mm_max_epu8(high, repeated);
        }
    }
    // Squares grow with the byte, so the extreme bytes give the extreme energies and two table
    // lookups serve the whole area.
    return {kSquares.value[lowestByte(low)], kSquares.value[highestByte(high)]};
}

TAVOK_SSE41 std::uint64_t byteSum(const std::uint8_t* bytes, std::size_t count) noexcept {
    // The sum of absolute differences from zero is the plain sum of 8 bytes, delivered in each
    // 64-bit half, so no narrow lane can overflow.
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16)
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), zero));
    for (; i + 8 <= count; i += 8)
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i)), zero));
    // The low half is read directly, and the high half has to be moved down first. For 29 bytes,
    // the vector loops cover 16 + 8 and the loop below adds the last 5.
    std::uint64_t sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(total)) +
                        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
    for (; i < count; ++i) sum += bytes[i];
    return sum;
}

void channelSumsByQuads(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t channels,
                        std::uint64_t* sums) noexcept {
    switch (channels) {
        case 2: return channelSumsOf<2>(pixels, pixelCount, sums);
        case 3: return channelSumsOf<3>(pixels, pixelCount, sums);
        default: return channelSumsOf<4>(pixels, pixelCount, sums);
    }
}

}  // namespace tavok
#endif
