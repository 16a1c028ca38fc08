#include "construction/simd_statistics.hpp"

#ifdef TAVOK_HAS_SIMD_STATISTICS
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "construction/pixel_energy.hpp"

#define TAVOK_SIMD __attribute__((target("avx2,fma")))

namespace tavok {

namespace {

// Four pixels of C channels, from byte 0 of the register.
template <std::size_t C>
TAVOK_SIMD inline __m128i loadFourPixels(const std::uint8_t* pixels) {
    if constexpr (C == 2) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels));
    if constexpr (C == 3) {
        std::int32_t tail;
        std::memcpy(&tail, pixels + 8, 4);
        return _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixels)), tail, 2);
    }
    if constexpr (C == 4) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
}

template <std::size_t C>
TAVOK_SIMD inline void storeFourPixels(std::uint8_t* out, __m128i four) {
    if constexpr (C == 2) _mm_storel_epi64(reinterpret_cast<__m128i*>(out), four);
    if constexpr (C == 3) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), four);
        const std::int32_t tail = _mm_extract_epi32(four, 2);
        std::memcpy(out + 8, &tail, 4);
    }
    if constexpr (C == 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), four);
}

// The shuffle index of channel k of pixel p; -1 makes a zero byte.
constexpr char channelByte(std::size_t C, std::size_t p, std::size_t k) {
    return k < C ? static_cast<char>(p * C + k) : static_cast<char>(-1);
}

// Each pixel's channels k and k + 1 as the two 16-bit halves of its 32-bit lane.
template <std::size_t C, std::size_t k>
TAVOK_SIMD inline __m128i channelPairs(__m128i four) {
    const __m128i order = _mm_setr_epi8(
        channelByte(C, 0, k), -1, channelByte(C, 0, k + 1), -1, channelByte(C, 1, k), -1, channelByte(C, 1, k + 1), -1,
        channelByte(C, 2, k), -1, channelByte(C, 2, k + 1), -1, channelByte(C, 3, k), -1, channelByte(C, 3, k + 1), -1);
    return _mm_shuffle_epi8(four, order);
}

constexpr double kReciprocal = 1.0 / 65025.0;
constexpr float kReciprocalHigh = static_cast<float>(kReciprocal);
constexpr float kReciprocalLow = static_cast<float>(kReciprocal - kReciprocalHigh);

// v*v/65025 in single precision. 1/65025 is split into a float and the float of its remainder:
// fma(x, high, x * low) is exactly the single-precision quotient x/65025 for every square x of
// a byte (all 256 checked), and needs no division.
TAVOK_SIMD inline __m256 squareQuotients(__m256i squares) {
    const __m256 x = _mm256_cvtepi32_ps(squares);
    return _mm256_fmadd_ps(x, _mm256_set1_ps(kReciprocalHigh), _mm256_mul_ps(x, _mm256_set1_ps(kReciprocalLow)));
}

// v*v/65025 for channel k of the four pixels in each 128-bit half, one pixel to a 32-bit lane.
template <std::size_t C, std::size_t k>
TAVOK_SIMD inline __m256 channelTerms(__m256i eight) {
    const __m128i order = _mm_setr_epi8(channelByte(C, 0, k), -1, -1, -1, channelByte(C, 1, k), -1, -1, -1,
                                        channelByte(C, 2, k), -1, -1, -1, channelByte(C, 3, k), -1, -1, -1);
    const __m256i values = _mm256_shuffle_epi8(eight, _mm256_broadcastsi128_si256(order));
    return squareQuotients(_mm256_madd_epi16(values, values));
}

// The eight pixels' energies, summed channel by channel in order as one pixel's are.
template <std::size_t C>
TAVOK_SIMD inline __m256 octetEnergies(__m256i eight) {
    __m256 energy = channelTerms<C, 0>(eight);
    energy = _mm256_add_ps(energy, channelTerms<C, 1>(eight));
    if constexpr (C > 2) energy = _mm256_add_ps(energy, channelTerms<C, 2>(eight));
    if constexpr (C > 3) energy = _mm256_add_ps(energy, channelTerms<C, 3>(eight));
    return energy;
}

// The energy extremes of pixels taken four at a time, two quads to a register.
class QuadMeter {
public:
    TAVOK_SIMD QuadMeter() : low_(_mm256_set1_ps(kAboveAnyEnergy)), high_(_mm256_setzero_ps()) {}

    template <std::size_t C>
    TAVOK_SIMD void addPair(const std::uint8_t* first, const std::uint8_t* second, std::uint8_t*& out) {
        const __m128i firstFour = loadFourPixels<C>(first);
        const __m128i secondFour = loadFourPixels<C>(second);
        if (out) {
            storeFourPixels<C>(out, firstFour);
            storeFourPixels<C>(out + 4 * C, secondFour);
            out += 8 * C;
        }
        add(octetEnergies<C>(_mm256_inserti128_si256(_mm256_castsi128_si256(firstFour), secondFour, 1)));
    }
    // A quad without a partner is measured twice, which changes no extreme.
    template <std::size_t C>
    TAVOK_SIMD void addSingle(const std::uint8_t* quad, std::uint8_t*& out) {
        const __m128i four = loadFourPixels<C>(quad);
        if (out) {
            storeFourPixels<C>(out, four);
            out += 4 * C;
        }
        add(octetEnergies<C>(_mm256_broadcastsi128_si256(four)));
    }
    TAVOK_SIMD EnergyRange range() const {
        __m128 lowest = _mm_min_ps(_mm256_castps256_ps128(low_), _mm256_extractf128_ps(low_, 1));
        __m128 highest = _mm_max_ps(_mm256_castps256_ps128(high_), _mm256_extractf128_ps(high_, 1));
        lowest = _mm_min_ps(lowest, _mm_movehl_ps(lowest, lowest));
        lowest = _mm_min_ss(lowest, _mm_shuffle_ps(lowest, lowest, 1));
        highest = _mm_max_ps(highest, _mm_movehl_ps(highest, highest));
        highest = _mm_max_ss(highest, _mm_shuffle_ps(highest, highest, 1));
        return {_mm_cvtss_f32(lowest), _mm_cvtss_f32(highest)};
    }

private:
    TAVOK_SIMD void add(__m256 energy) {
        low_ = _mm256_min_ps(low_, energy);
        high_ = _mm256_max_ps(high_, energy);
    }
    __m256 low_;
    __m256 high_;
};

template <std::size_t C>
TAVOK_SIMD inline EnergyRange measureRows(const std::uint8_t* source, std::ptrdiff_t stride, std::size_t rows,
                                          std::size_t rowPixels, std::uint8_t* out) {
    QuadMeter meter;
    const std::size_t quadsPerRow = rowPixels / 4;
    const std::size_t quadBytes = 4 * C;
    if (quadsPerRow % 2 == 0) {
        for (std::size_t y = 0; y < rows; ++y, source += stride)
            for (std::size_t q = 0; q < quadsPerRow; q += 2)
                meter.addPair<C>(source + q * quadBytes, source + (q + 1) * quadBytes, out);
        return meter.range();
    }
    // An odd number of quads a row: quads pair up in reading order, across the ends of rows.
    const std::uint8_t* waiting = nullptr;
    for (std::size_t y = 0; y < rows; ++y, source += stride) {
        for (std::size_t q = 0; q < quadsPerRow; ++q) {
            const std::uint8_t* quad = source + q * quadBytes;
            if (waiting) {
                meter.addPair<C>(waiting, quad, out);
                waiting = nullptr;
            } else {
                waiting = quad;
            }
        }
    }
    if (waiting) meter.addSingle<C>(waiting, out);
    return meter.range();
}

// Quads added up in 16-bit lanes before those could overflow (256 * 255 < 65536).
constexpr std::size_t kQuadsPerPartialSum = 256;

template <std::size_t C>
TAVOK_SIMD void channelSumsOf(const std::uint8_t* pixels, std::size_t pixelCount, std::uint64_t* sums) {
    std::uint64_t total[4] = {};
    for (std::size_t quads = pixelCount / 4; quads != 0;) {
        const std::size_t count = std::min(quads, kQuadsPerPartialSum);
        // Lanes 0 and 1 of each pixel's 32-bit lane add up channels 0 and 1; the second
        // register channels 2 and 3.
        __m128i first = _mm_setzero_si128();
        __m128i second = _mm_setzero_si128();
        for (std::size_t q = 0; q < count; ++q, pixels += 4 * C) {
            const __m128i four = loadFourPixels<C>(pixels);
            first = _mm_add_epi16(first, channelPairs<C, 0>(four));
            if constexpr (C > 2) second = _mm_add_epi16(second, channelPairs<C, 2>(four));
        }
        // Channel k's partial sums sit in 16-bit lanes k, k + 2, ... of its register: widen
        // them to 32 bits and add them up, channels 0 to 3 in the four lanes of one register.
        const __m128i low = _mm_set1_epi32(0xFFFF);
        const __m128i pair01 = _mm_hadd_epi32(_mm_and_si128(first, low), _mm_srli_epi32(first, 16));
        const __m128i pair23 = _mm_hadd_epi32(_mm_and_si128(second, low), _mm_srli_epi32(second, 16));
        alignas(16) std::uint32_t channel[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(channel), _mm_hadd_epi32(pair01, pair23));
        for (std::size_t k = 0; k < C; ++k) total[k] += channel[k];
        quads -= count;
    }
    std::copy(total, total + C, sums);
}

// All byte lanes folded into byte 0 by fold (a lane-wise minimum or maximum).
template <class Fold>
TAVOK_SIMD inline std::uint8_t foldBytes(__m128i bytes, Fold fold) {
    bytes = fold(bytes, _mm_srli_si128(bytes, 8));
    bytes = fold(bytes, _mm_srli_si128(bytes, 4));
    bytes = fold(bytes, _mm_srli_si128(bytes, 2));
    bytes = fold(bytes, _mm_srli_si128(bytes, 1));
    return static_cast<std::uint8_t>(_mm_cvtsi128_si32(bytes));
}

// One channel, whose energy grows with the byte: rowBytes a multiple of 4.
TAVOK_SIMD inline EnergyRange measureGreyRows(const std::uint8_t* source, std::ptrdiff_t stride, std::size_t rows,
                                              std::size_t rowBytes, std::uint8_t* out) {
    __m128i low = _mm_set1_epi8(-1);
    __m128i high = _mm_setzero_si128();
    std::size_t y = 0;
    if (rowBytes == 4) {
        // Rows of 4 bytes, four to a register.
        for (; y + 4 <= rows; y += 4, source += 4 * stride, out += 16) {
            std::int32_t words[4];
            for (std::size_t i = 0; i < 4; ++i)
                std::memcpy(&words[i], source + static_cast<std::ptrdiff_t>(i) * stride, 4);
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
        for (; x < rowBytes; x += 4) {
            std::int32_t word;
            std::memcpy(&word, source + x, 4);
            std::memcpy(out + x, &word, 4);
            const __m128i repeated = _mm_set1_epi32(word);
            low = _mm_min_epu8(low, repeated);
            high = _mm_max_epu8(high, repeated);
        }
    }
    const auto lower = [](__m128i a, __m128i b) TAVOK_SIMD { return _mm_min_epu8(a, b); };
    const auto higher = [](__m128i a, __m128i b) TAVOK_SIMD { return _mm_max_epu8(a, b); };
    return {kSquares.value[foldBytes(low, lower)], kSquares.value[foldBytes(high, higher)]};
}

// A packer for squares of side Side, or of any side given at run time when Side is 0: with
// the side fixed, the loops unroll.
template <std::size_t C, std::size_t Side>
TAVOK_SIMD EnergyRange packSquare(std::uint8_t* out, const std::uint8_t* source, std::ptrdiff_t stride,
                                  std::size_t side, std::size_t) {
    const std::size_t fixedSide = Side != 0 ? Side : side;
    if constexpr (C == 1) return measureGreyRows(source, stride, fixedSide, fixedSide, out);
    else return measureRows<C>(source, stride, fixedSide, fixedSide, out);
}

template <std::size_t C>
SquarePacker packerOf(std::size_t side) {
    switch (side) {
        case 4: return packSquare<C, 4>;
        case 8: return packSquare<C, 8>;
        default: return packSquare<C, 0>;
    }
}

// One channel, Bytes bytes: with the count fixed, byteSum unrolls.
template <std::size_t Bytes>
TAVOK_SIMD void sumGreySquare(const std::uint8_t* pixels, std::size_t, std::size_t, std::uint64_t* sums) {
    sums[0] = byteSum(pixels, Bytes);
}

template <std::size_t C>
TAVOK_SIMD void sumSquare(const std::uint8_t* pixels, std::size_t pixelCount, std::size_t, std::uint64_t* sums) {
    channelSumsOf<C>(pixels, pixelCount, sums);
}

}  // namespace

bool simdStatisticsAvailable() noexcept {
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
}

TAVOK_SIMD EnergyRange energyRangeByQuads(const std::uint8_t* pixels, std::size_t pixelCount,
                                          std::size_t channels) noexcept {
    switch (channels) {
        case 2: return measureRows<2>(pixels, 0, 1, pixelCount, nullptr);
        case 3: return measureRows<3>(pixels, 0, 1, pixelCount, nullptr);
        default: return measureRows<4>(pixels, 0, 1, pixelCount, nullptr);
    }
}

SquarePacker simdSquarePacker(std::size_t side, std::size_t channels) noexcept {
    if (side % 4 != 0 || !simdStatisticsAvailable()) return nullptr;
    switch (channels) {
        case 1: return packerOf<1>(side);
        case 2: return packerOf<2>(side);
        case 3: return packerOf<3>(side);
        case 4: return packerOf<4>(side);
        default: return nullptr;
    }
}

SquareSummer simdSquareSummer(std::size_t side, std::size_t channels) noexcept {
    if (side % 4 != 0 || !simdStatisticsAvailable()) return nullptr;
    switch (channels) {
        case 1:
            if (side == 4) return sumGreySquare<16>;
            if (side == 8) return sumGreySquare<64>;
            return nullptr;
        case 2: return sumSquare<2>;
        case 3: return sumSquare<3>;
        case 4: return sumSquare<4>;
        default: return nullptr;
    }
}

TAVOK_SIMD std::uint64_t byteSum(const std::uint8_t* bytes, std::size_t count) noexcept {
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16)
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)), zero));
    for (; i + 8 <= count; i += 8)
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i)), zero));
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
