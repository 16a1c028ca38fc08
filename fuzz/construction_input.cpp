/*
 * Folds raw fuzz bytes into image dimensions, block parameters, a threshold and a memory layout by
 * taking each header byte modulo a small range, so no byte value is rejected here. Bytes past the
 * header become the fill unchanged, and an input with none leaves it empty. Refusing bad
 * combinations is left to the code that builds the tree.
 */
#include "construction_input.hpp"

#include <array>
#include <limits>

namespace tavok::testing {

namespace {

// Sizes of pixel blocks of 2^32 bytes or more for any channel count from 1 up.
constexpr std::uint32_t kHugePixelsPerBlock[] = {65536, 65537, 1u << 20, 0x80000000u, 0xFFFFFFFFu};
// Counts whose square does not fit 32 bits; harmless while the side need not grow.
constexpr std::uint32_t kHugeBlocksPerBlock[] = {65536, 65537, 1u << 20, 0x80000000u, 0xFFFFFFFFu};

// Each order of the three axes appears once, innermost first; a zero byte picks interleaved
// channels within rows.
constexpr std::array<std::array<int, 3>, 6> kAxisOrders = {{
    {kChannels, kColumns, kRows},
    {kColumns, kChannels, kRows},
    {kColumns, kRows, kChannels},
    {kRows, kColumns, kChannels},
    {kChannels, kRows, kColumns},
    {kRows, kChannels, kColumns},
}};

// The sixteen table entries repeat over the low half, so each is reached by eight byte values. The
// high half is linear: 128 gives 0, 192 about 0.252 and 255 gives 0.5.
float thresholdOf(std::uint8_t value) {
    const float edgeValues[] = {0.0f,
                                -0.0f,
                                1e-7f,
                                1e-3f,
                                0.01f,
                                0.02f,
                                0.05f,
                                0.1f,
                                0.2f,
                                0.5f,
                                1.0f,
                                2.0f,
                                std::numeric_limits<float>::infinity(),
                                -1e-7f,
                                -0.5f,
                                std::numeric_limits<float>::quiet_NaN()};
    if (value < 128) return edgeValues[value % 16];
    return static_cast<float>(value - 128) / 127.0f * 0.5f;
}

}  // namespace

ConstructionInput parseConstructionInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t header[kConstructionHeaderBytes] = {};
    for (std::size_t i = 0; i < kConstructionHeaderBytes && i < size; ++i) header[i] = data[i];

    ConstructionInput input;
    input.channels = header[0] % 6u;
    input.rows = header[1] % 41u;
    input.columns = header[2] % 41u;
    // The top 32 byte values go to the huge sizes: 100 gives 32 pixels, while 230 gives 65536.
    input.pixelsPerBlock = header[3] < 224 ? header[3] % 34u : kHugePixelsPerBlock[header[3] % 5u];
    input.blocksPerBlock = header[4] < 224 ? header[4] % 9u : kHugeBlocksPerBlock[header[4] % 5u];
    input.threshold = thresholdOf(header[5]);
    input.layout.innermostFirst = kAxisOrders[header[6] % 6u];
    input.layout.elementStep = 1u + (header[7] & 3u);
    // For example, byte 77 gives an element step of 2 and paddings of 3 and 2.
    input.layout.padding = {static_cast<std::size_t>((header[7] >> 2) & 7u), static_cast<std::size_t>(header[7] >> 5)};
    input.layout.reversed = {(header[8] & 1u) != 0, (header[8] & 2u) != 0, (header[8] & 4u) != 0};
    // Two bits hold 0 to 3, so the modulo folds 3 back onto axis 0; -1 means no axis is broadcast.
    input.layout.broadcastAxis = (header[8] & 8u) != 0 ? static_cast<int>(((header[8] >> 4) & 3u) % 3u) : -1;
    if (size > kConstructionHeaderBytes) input.fill.assign(data + kConstructionHeaderBytes, data + size);
    return input;
}

}  // namespace tavok::testing
