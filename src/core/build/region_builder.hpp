// Building the nodes of square regions of the canvas, bottom-up in one pass over the image.
// One builder serves one thread; the plan, the reader and the split rule are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "build/canvas_reader.hpp"
#include "build/node_maker.hpp"
#include "build/pixel_statistics.hpp"
#include "build/split_rule.hpp"
#include "tree/block_image.hpp"

namespace tavok {

// The levels of the tree: the side of the nodes at each depth.
struct TreePlan {
    TreePlan(std::uint32_t side, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock);

    std::uint32_t side;
    std::uint32_t pixelsPerBlock;
    std::uint32_t blocksPerBlock;
    std::size_t childCount;
    std::vector<std::uint32_t> childSides;  // indexed by the parent's depth
};

// A square region of the canvas at some depth of the tree.
struct Region {
    std::uint64_t row;
    std::uint64_t column;
    std::uint32_t side;
};

// What building one region gave: its node when it split, otherwise its channel sums; its
// energy range either way.
struct RegionOutcome {
    BlockImage node;
    std::vector<std::uint64_t> sums;
    EnergyRange range{};
    bool split = false;
};

// The regions at depth (at least 1, above the pixel blocks) that building the root visits,
// in the order it visits them.
std::vector<Region> regionsAtDepth(const TreePlan& plan, const CanvasReader& reader, std::size_t depth);

// A region's node is built only once it is known to split: a region within the threshold
// reports its sums and energy range to its parent, which turns it into a constant block if
// the parent splits. Below the root a split child always makes its parent split (the parent's
// range contains the child's), so built records are thrown away only when the root itself
// ends up constant.
class RegionBuilder {
public:
    RegionBuilder(const TreePlan& plan, const CanvasReader& reader, const SplitRule& rule);

    // The whole tree, with the regions at the depth given to takeOutcomes taken from there.
    BlockImage buildRoot();

    // Builds the region at depth (see regionsAtDepth) into outcome.
    void buildRegion(const Region& region, std::size_t depth, RegionOutcome& outcome);

    // The regions at depth were built elsewhere: buildRoot takes their outcomes, in order.
    void takeOutcomes(std::size_t depth, std::vector<RegionOutcome>& outcomes) noexcept;

private:
    // What the children of the open node at one depth reported; one node per depth is open.
    struct ChildReports {
        std::vector<std::uint64_t> sums;  // channels per child, for children that did not split
        std::vector<char> split;
        std::vector<BlockImage> records;  // split children of a region at the image's edge

        void resize(std::size_t children, std::size_t channels) {
            if (split.size() >= children) return;
            sums.resize(children * channels);
            split.resize(children);
        }
    };

    bool buildRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side, std::size_t depth, BlockImage& slot,
                     std::uint64_t* sums, EnergyRange& range);
    bool takeOutcome(BlockImage& slot, std::uint64_t* sums, EnergyRange& range);
    bool buildInsideRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side, std::size_t depth,
                           BlockImage& slot, std::uint64_t* sums, EnergyRange& range);
    bool buildEdgeRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side, std::size_t depth,
                         BlockImage& slot, std::uint64_t* sums, EnergyRange& range);
    bool buildPixelBlock(std::uint64_t row, std::uint64_t column, std::size_t depth, BlockImage& slot,
                         std::uint64_t* sums, EnergyRange& range);
    bool buildPackedPixelBlock(std::uint64_t row, std::uint64_t column, std::size_t depth, BlockImage& slot,
                               std::uint64_t* sums, EnergyRange& range);
    EnergyRange measureByRows(std::uint64_t row, std::uint64_t column, std::uint64_t* sums);
    void addChildSums(const std::uint64_t* childSums, std::size_t childCount, std::uint64_t* sums) const;
    void dropSplitChildren(BlockImage* children, const char* split, std::size_t childCount, std::uint64_t* sums);

    const TreePlan& plan_;
    const CanvasReader& reader_;
    const SplitRule& rule_;
    const std::uint32_t channels_;
    const std::size_t pixelBlockPixels_;
    const std::size_t pixelBlockBytes_;
    const bool packsSquares_;  // pixel blocks inside the image are packed straight from it
    const SquarePacker packSquare_;
    const SquareSummer sumSquare_;
    NodeMaker maker_;
    PixelSource source_;
    std::vector<ChildReports> reports_;  // indexed by the children's depth
    std::vector<std::uint8_t> rowBuffer_;
    std::size_t outcomeDepth_ = 0;  // 0: every region is built here
    std::vector<RegionOutcome>* outcomes_ = nullptr;
    std::size_t nextOutcome_ = 0;
};

}  // namespace tavok
