// The lane sums of channel_sums.hpp compiled for AVX2, chosen while the program runs.
#include "file/channel_sums.hpp"

namespace tavok::detail {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(TAVOK_SCALAR_STATISTICS)

namespace {

// The attribute turns AVX2 on for this function alone, so it may run only where avx2LaneBlockAdder
// has found support.
template <std::size_t Width>
__attribute__((target("avx2"))) void addLaneBlocksInAvx2(std::uint16_t* lanes, const std::uint8_t* bytes,
                                                         std::size_t blocks, std::size_t stride,
                                                         std::size_t groups) noexcept {
    addLaneBlocks<Width>(lanes, bytes, blocks, stride, groups);
}

}  // namespace

LaneBlockAdder avx2LaneBlockAdder(std::size_t width) noexcept {
    // The processor is asked once, at the first call.
    static const bool available = __builtin_cpu_supports("avx2");
    if (!available) return nullptr;
    // A group has 16 lanes per channel, so 3 channels ask for 48; other widths get null.
    switch (width) {
        case 16: return addLaneBlocksInAvx2<16>;
        case 32: return addLaneBlocksInAvx2<32>;
        case 48: return addLaneBlocksInAvx2<48>;
        case 64: return addLaneBlocksInAvx2<64>;
        default: return nullptr;
    }
}

#else

// Other builds answer as a processor without AVX2 does.
LaneBlockAdder avx2LaneBlockAdder(std::size_t) noexcept { return nullptr; }

#endif

}  // namespace tavok::detail
