// A block file's index: its compact columns give back what was put in, and it keeps the
// deepest levels that fit its bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block_file_samples.hpp"
#include "check.hpp"
#include "file/block_index.hpp"

using namespace tavok;

namespace {

// A 1024 x 1024 x 4 canvas whose first quarter is a full tree of one-pixel constants and whose
// other quarters hold 16 KiB pixel blocks: its first megabyte of records has many times more
// nodes per byte than the whole file.
std::vector<std::uint8_t> denseThenSparseFile() {
    std::vector<std::uint8_t> bytes = testing::FileBuilder(1024, 4, 64, 2).bytes();
    const std::function<void(std::uint32_t)> constants = [&](std::uint32_t side) {
        if (side == 1) {
            bytes.insert(bytes.end(), {kConstantTag, 10, 20, 30, 40});
            return;
        }
        bytes.push_back(kInternalTag);
        for (int child = 0; child < 4; ++child) constants(side / 2);
    };
    const std::function<void(std::uint32_t)> pixels = [&](std::uint32_t side) {
        if (side == 64) {
            bytes.push_back(kPixelTag);
            bytes.insert(bytes.end(), 64 * 64 * 4, 7);
            return;
        }
        bytes.push_back(kInternalTag);
        for (int child = 0; child < 4; ++child) pixels(side / 2);
    };
    bytes.push_back(kInternalTag);
    constants(512);
    for (int quarter = 1; quarter < 4; ++quarter) pixels(512);
    return bytes;
}

bool sameLevel(const IndexLevel& a, const IndexLevel& b, std::uint32_t channels) {
    if (a.side != b.side || a.tags != b.tags || a.begins != b.begins || a.sums.size() != b.sums.size()) return false;
    for (std::size_t i = 0; i < a.size() * channels; ++i)
        if (a.sums.get(i) != b.sums.get(i)) return false;
    return true;
}

}  // namespace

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

TEST_CASE(theIndexKeepsTheDeepestLevelsThatFitItsBytes) {
    const std::vector<std::uint8_t> file = denseThenSparseFile();
    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[file.size()]);
    std::copy(file.begin(), file.end(), bytes.get());
    const MemoryByteSource source(bytes, file.size());
    const BlockIndex whole = indexBlockFile(source, "dense-then-sparse", ~std::uint64_t{0});
    CHECK(whole.levels.size() == 11);
    // The bytes each depth's levels take down to it.
    std::vector<std::uint64_t> bytesTo;
    for (const IndexLevel& level : whole.levels)
        bytesTo.push_back((bytesTo.empty() ? 0 : bytesTo.back()) + level.size() * indexedNodeBytes(level.side, 4));
    // Budgets around the whole index's and each level's edge; the dense start of the file would
    // have the deepest levels given up, though most of them fit in the end.
    std::vector<std::uint64_t> budgets = {0, 1000};
    for (std::size_t depth = 5; depth < bytesTo.size(); ++depth)
        budgets.insert(budgets.end(), {bytesTo[depth] - 1, bytesTo[depth], bytesTo[depth] + bytesTo[depth] / 2});
    for (const std::uint64_t budget : budgets) {
        const BlockIndex index = indexBlockFile(source, "dense-then-sparse", budget, std::size_t{1} << 16);
        std::size_t fitting = 1;
        while (fitting < bytesTo.size() && bytesTo[fitting] <= budget) ++fitting;
        CHECK_MSG(index.levels.size() == fitting, "budget " + std::to_string(budget) + ": " +
                                                      std::to_string(index.levels.size()) + " levels, not " +
                                                      std::to_string(fitting));
        for (std::size_t depth = 0; depth < index.levels.size() && depth < fitting; ++depth)
            CHECK_MSG(sameLevel(index.levels[depth], whole.levels[depth], 4),
                      "budget " + std::to_string(budget) + ", depth " + std::to_string(depth));
        CHECK(index.statistics.pixelNodes == whole.statistics.pixelNodes &&
              index.statistics.constantNodes == whole.statistics.constantNodes);
    }
}
