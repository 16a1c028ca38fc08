/*
 * Works out the sides of the tree's levels and lists the regions at one depth. The list descends
 * from the root, passing over children that lie wholly in the margin. Its row-by-row order
 * matters, since RegionBuilder takes outcomes built elsewhere by position alone.
 */
#include "construction/region_builder.hpp"

namespace tavok {

namespace {

void collectRegions(const TreePlan& plan, const CanvasReader& reader, const Region& region, std::size_t depth,
                    std::size_t wanted, std::vector<Region>& out) {
    if (depth == wanted) {
        out.push_back(region);
        return;
    }
    // In bounds only while wanted is at most childSides.size().
    const std::uint32_t childSide = plan.childSides[depth];
    Span rows{0, plan.blocksPerBlock};
    Span columns{0, plan.blocksPerBlock};
    if (!reader.isInsideImage(region.row, region.column, region.side)) {
        rows = reader.childRowsTouchingImage(region.row, childSide, plan.blocksPerBlock);
        columns = reader.childColumnsTouchingImage(region.column, childSide, plan.blocksPerBlock);
    }
    for (std::size_t i = rows.begin; i < rows.end; ++i)
        for (std::size_t j = columns.begin; j < columns.end; ++j)
            collectRegions(plan, reader, {region.row + i * childSide, region.column + j * childSide, childSide},
                           depth + 1, wanted, out);
}

}  // namespace

TreePlan::TreePlan(std::uint32_t side, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock)
    : side(side),
      pixelsPerBlock(pixelsPerBlock),
      blocksPerBlock(blocksPerBlock),
      childCount(std::size_t{blocksPerBlock} * blocksPerBlock) {
    // Side 512 with pixelsPerBlock 8 and blocksPerBlock 4 gives 128, 32, 8. blocksPerBlock must be
    // at least 2, or s would never shrink.
    for (std::uint32_t s = side; s > pixelsPerBlock; s /= blocksPerBlock) childSides.push_back(s / blocksPerBlock);
}

std::vector<Region> regionsAtDepth(const TreePlan& plan, const CanvasReader& reader, std::size_t depth) {
    std::vector<Region> regions;
    collectRegions(plan, reader, {0, 0, plan.side}, 0, depth, regions);
    return regions;
}

}  // namespace tavok
