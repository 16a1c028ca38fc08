// Building the nodes of square regions of the canvas, bottom-up in one pass over the image.
// One builder serves one thread; the plan and the reader are shared. How regions are measured
// and judged is the builder's Splitting (spread_splitting.hpp or exact_splitting.hpp), fixed
// for the whole build so that its measures compile into the loops over pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "construction/canvas_reader.hpp"
#include "construction/exact_splitting.hpp"
#include "construction/node_maker.hpp"
#include "construction/pixel_statistics.hpp"
#include "construction/spread_splitting.hpp"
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
// measure either way.
template <class Measure>
struct RegionOutcome {
    BlockImage node;
    std::vector<std::uint64_t> sums;
    Measure measure{};
    bool split = false;
};

// The regions at depth (at least 1, above the pixel blocks) that building the root visits,
// in the order it visits them.
std::vector<Region> regionsAtDepth(const TreePlan& plan, const CanvasReader& reader, std::size_t depth);

// A region's node is built only once it is known to split: a region that does not split
// reports its sums and measure to its parent, which turns it into a constant block if the
// parent splits. Below the root a split child always makes its parent split (the parent's
// measure contains the child's), so built records are thrown away only when the root itself
// ends up constant.
template <class Splitting>
class RegionBuilder {
public:
    using Measure = typename Splitting::Measure;
    using Outcome = RegionOutcome<Measure>;

    RegionBuilder(const TreePlan& plan, const CanvasReader& reader, const Splitting& splitting);

    // The whole tree, with the regions at the depth given to takeOutcomes taken from there.
    BlockTree buildRoot();

    // Builds the region at depth (see regionsAtDepth) into outcome.
    void buildRegion(const Region& region, std::size_t depth, Outcome& outcome);

    // The regions at depth were built elsewhere: buildRoot takes their outcomes, in order.
    void takeOutcomes(std::size_t depth, std::vector<Outcome>& outcomes) noexcept;

    // The memory that every node built here lives in; a tree that takes nodes built by
    // another builder keeps its memory.
    const std::shared_ptr<TreeMemory>& memory() const noexcept { return maker_.memory(); }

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
                     std::uint64_t* sums, Measure& measure);
    bool takeOutcome(BlockImage& slot, std::uint64_t* sums, Measure& measure);
    bool buildInsideRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side, std::size_t depth,
                           BlockImage& slot, std::uint64_t* sums, Measure& measure);
    bool buildEdgeRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side, std::size_t depth,
                         BlockImage& slot, std::uint64_t* sums, Measure& measure);
    bool buildPixelBlock(std::uint64_t row, std::uint64_t column, std::size_t depth, BlockImage& slot,
                         std::uint64_t* sums, Measure& measure);
    bool buildPackedPixelBlock(std::uint64_t row, std::uint64_t column, std::size_t depth, BlockImage& slot,
                               std::uint64_t* sums, Measure& measure);
    void addChildSums(const std::uint64_t* childSums, std::size_t childCount, std::uint64_t* sums) const;
    void dropSplitChildren(BlockImage* children, const char* split, std::size_t childCount, std::uint64_t* sums);

    const TreePlan& plan_;
    const CanvasReader& reader_;
    const Splitting splitting_;
    const std::uint32_t channels_;
    const std::size_t pixelBlockPixels_;
    const std::size_t pixelBlockBytes_;
    const bool packsSquares_;  // pixel blocks inside the image are packed straight from it
    const SquareSummer sumSquare_;
    NodeMaker maker_;
    PixelSource source_;
    std::vector<ChildReports> reports_;  // indexed by the children's depth
    std::vector<std::uint8_t> rowBuffer_;
    std::size_t outcomeDepth_ = 0;  // 0: every region is built here
    std::vector<Outcome>* outcomes_ = nullptr;
    std::size_t nextOutcome_ = 0;
};

// Built in spread_region_builder.cpp and exact_region_builder.cpp.
extern template class RegionBuilder<SpreadSplitting>;
extern template class RegionBuilder<ExactSplitting>;

}  // namespace tavok
