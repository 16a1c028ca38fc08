// The compact columns of a block file's index: offsets and sums give back what was put in.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "file/block_index.hpp"

using namespace tavok;

TEST_CASE(nodeOffsetsKeepEveryOffsetNearOrFarApart) {
    const std::uint64_t far = std::uint64_t{1} << 32;
    // Close offsets, a base far from its node, and the offsets after storage has widened.
    const std::vector<std::vector<std::uint64_t>> rows = {
        {16, 17, 66, 4000},
        {16, far - 1, far + 15, far + 16},
        {16, 17, far + 17, 3 * far, 3 * far + 1},
    };
    for (std::size_t row = 0; row < rows.size(); ++row) {
        std::vector<std::uint64_t> offsets = rows[row];
        // More than one base's worth, so that later bases are used as well.
        for (std::size_t i = 0; i < 3 * NodeOffsets::kPerBase; ++i) offsets.push_back(offsets.back() + 49);
        NodeOffsets kept;
        for (const std::uint64_t offset : offsets) kept.push_back(offset);
        CHECK_MSG(kept.size() == offsets.size(), "row " + std::to_string(row));
        for (std::size_t i = 0; i < offsets.size(); ++i)
            CHECK_MSG(kept[i] == offsets[i], "row " + std::to_string(row) + ", offset " + std::to_string(i));
    }
}

TEST_CASE(nodeSumsHoldTheLargestSumOfTheirSide) {
    for (const std::uint32_t side : {1u, 256u, 257u, 4096u, 4097u, 65536u}) {
        const std::uint64_t largest = 255 * std::uint64_t{side} * side;
        NodeSums sums(side);
        sums.resize(3);
        sums.set(0, largest);
        sums.set(2, largest - 1);
        CHECK_MSG(sums.get(0) == largest && sums.get(1) == 0 && sums.get(2) == largest - 1,
                  "side " + std::to_string(side));
    }
}
