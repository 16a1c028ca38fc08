// Windows and leaves of a lazily read block file checked against the decoded tree of the same
// file, pixel by pixel and leaf by leaf: shared by the fuzz targets that read files lazily.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "draw/leaf_listing.hpp"
#include "fuzz_finding.hpp"
#include "lazy/lazy_block_file.hpp"
#include "window_check.hpp"

namespace tavok::fuzzing {

constexpr std::uint64_t kMaxWindowSide = 16;

inline std::uint64_t mix(std::uint64_t hash, std::uint64_t value) { return (hash ^ value) * 0x100000001B3u; }

// A window of up to kMaxWindowSide on a side within a square of `side`, chosen by hash.
inline CanvasWindow windowIn(std::uint64_t side, std::uint64_t hash) {
    const std::uint64_t rows = std::min(side, hash % (kMaxWindowSide + 1));
    const std::uint64_t columns = std::min(side, (hash >> 8) % (kMaxWindowSide + 1));
    const std::uint64_t top = (hash >> 16) % (side - rows + 1);
    const std::uint64_t left = (hash >> 40) % (side - columns + 1);
    return CanvasWindow{static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(left),
                        static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(columns)};
}

inline void checkLazyWindow(const LazyBlockFile& file, const BlockImage& tree, const CanvasWindow& window) {
    const std::uint32_t channels = tree.getChannels();
    std::vector<std::uint8_t> drawn(window.pixels() * channels, 0xA5);
    file.window(window, drawn.data(), drawn.size());
    for (std::uint32_t y = 0; y < window.rows; ++y)
        for (std::uint32_t x = 0; x < window.columns; ++x)
            for (std::uint32_t k = 0; k < channels; ++k)
                if (drawn[(std::size_t{y} * window.columns + x) * channels + k] !=
                    testing::canvasByte(tree, window.top + std::uint64_t{y}, window.left + std::uint64_t{x}, k))
                    reportFinding("a window read lazily differs from the tree at a pixel");
}

inline void checkLazyLeaves(const LazyBlockFile& file, const BlockImage& tree, const CanvasWindow& window) {
    const std::vector<LeafRecord> leaves = file.leaves(window);
    const std::size_t count = countLeavesIn(tree, window);
    std::vector<std::uint8_t> kind(count);
    std::vector<std::int64_t> row(count), column(count), side(count);
    listLeavesIn(tree, window, LeafColumns{kind.data(), row.data(), column.data(), side.data()});
    if (leaves.size() != count) reportFinding("a window read lazily lists another number of leaves");
    for (std::size_t i = 0; i < count; ++i)
        if (leaves[i].tag != kind[i] || static_cast<std::int64_t>(leaves[i].row) != row[i] ||
            static_cast<std::int64_t>(leaves[i].column) != column[i] || leaves[i].side != side[i])
            reportFinding("a window read lazily lists another leaf");
}

}  // namespace tavok::fuzzing
