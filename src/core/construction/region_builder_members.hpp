// The members of RegionBuilder, for the files that build it for one way of splitting each.
#pragma once

#include <algorithm>

#include "construction/pixel_statistics.hpp"
#include "construction/region_builder.hpp"

namespace tavok {

// Pixel blocks up to this size are packed before they are measured.
constexpr std::size_t kPackedBlockBytes = std::size_t{1} << 16;

template <class Splitting>
RegionBuilder<Splitting>::RegionBuilder(const TreePlan& plan, const CanvasReader& reader, const Splitting& splitting)
    : plan_(plan),
      reader_(reader),
      splitting_(splitting),
      channels_(reader.channels()),
      pixelBlockPixels_(std::size_t{plan.pixelsPerBlock} * plan.pixelsPerBlock),
      pixelBlockBytes_(pixelBlockPixels_ * channels_),
      packsSquares_(reader.isPacked() && pixelBlockBytes_ <= kPackedBlockBytes),
      sumSquare_(squareSummerFor(plan.pixelsPerBlock, channels_)),
      maker_(channels_, plan.pixelsPerBlock, plan.blocksPerBlock, plan.childSides.size()),
      source_(reader),
      reports_(plan.childSides.size() + 1) {}

template <class Splitting>
BlockTree RegionBuilder<Splitting>::buildRoot() {
    std::vector<std::uint64_t> sums(channels_);
    if (splitting_.rootCannotSplit()) {
        reader_.imageSums(sums.data());
        return maker_.tree(maker_.constantBlock(sums.data(), plan_.side));
    }
    Measure measure{};
    BlockImage root;
    if (buildRegion(0, 0, plan_.side, 0, root, sums.data(), measure)) return maker_.tree(root);
    return maker_.tree(maker_.constantBlock(sums.data(), plan_.side));
}

template <class Splitting>
void RegionBuilder<Splitting>::buildRegion(const Region& region, std::size_t depth, Outcome& outcome) {
    outcome.sums.assign(channels_, 0);
    outcome.split =
        buildRegion(region.row, region.column, region.side, depth, outcome.node, outcome.sums.data(), outcome.measure);
}

template <class Splitting>
void RegionBuilder<Splitting>::takeOutcomes(std::size_t depth, std::vector<Outcome>& outcomes) noexcept {
    outcomeDepth_ = depth;
    outcomes_ = &outcomes;
    nextOutcome_ = 0;
}

// Returns true with the region's node in slot when the region splits; otherwise fills sums.
// Either way measure receives the region's measure.
template <class Splitting>
bool RegionBuilder<Splitting>::buildRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side,
                                           std::size_t depth, BlockImage& slot, std::uint64_t* sums, Measure& measure) {
    if (depth == outcomeDepth_ && outcomes_) return takeOutcome(slot, sums, measure);
    if (side <= plan_.pixelsPerBlock) return buildPixelBlock(row, column, depth, slot, sums, measure);
    if (!reader_.isInsideImage(row, column, side))
        return buildEdgeRegion(row, column, side, depth, slot, sums, measure);
    if (source_.isStaged() || !reader_.isPacked() || std::uint64_t{side} * side * channels_ > kStagedBytes)
        return buildInsideRegion(row, column, side, depth, slot, sums, measure);
    source_.stage(row, column, side);
    const bool split = buildInsideRegion(row, column, side, depth, slot, sums, measure);
    source_.unstage();
    return split;
}

template <class Splitting>
bool RegionBuilder<Splitting>::takeOutcome(BlockImage& slot, std::uint64_t* sums, Measure& measure) {
    Outcome& outcome = (*outcomes_)[nextOutcome_++];
    measure = outcome.measure;
    if (outcome.split) {
        slot = std::move(outcome.node);
        return true;
    }
    std::copy(outcome.sums.begin(), outcome.sums.end(), sums);
    return false;
}

// A region wholly inside the image: its children are built straight into the array that
// becomes theirs if the region splits.
template <class Splitting>
bool RegionBuilder<Splitting>::buildInsideRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side,
                                                 std::size_t depth, BlockImage& slot, std::uint64_t* sums,
                                                 Measure& measure) {
    const std::uint32_t childSide = plan_.childSides[depth];
    const std::size_t childCount = plan_.childCount;
    ChildReports& reports = reports_[depth + 1];
    reports.resize(childCount, channels_);
    BlockImage* children = maker_.reserveChildren(depth);
    bool anySplit = false;
    measure = splitting_.regionStart(false);
    for (std::size_t i = 0, index = 0; i < plan_.blocksPerBlock; ++i) {
        for (std::size_t j = 0; j < plan_.blocksPerBlock; ++j, ++index) {
            Measure childMeasure;
            const std::uint64_t childRow = row + i * childSide;
            const std::uint64_t childColumn = column + j * childSide;
            std::uint64_t* childSums = &reports.sums[index * channels_];
            const bool split =
                childSide > plan_.pixelsPerBlock
                    ? buildRegion(childRow, childColumn, childSide, depth + 1, children[index], childSums, childMeasure)
                : packsSquares_
                    ? buildPackedPixelBlock(childRow, childColumn, depth + 1, children[index], childSums, childMeasure)
                    : buildPixelBlock(childRow, childColumn, depth + 1, children[index], childSums, childMeasure);
            reports.split[index] = split;
            anySplit = anySplit || split;
            measure.widen(childMeasure);
        }
    }
    splitting_.widenByChildSums(measure, reports.sums.data(), childCount, false);
    if (!splitting_.splits(measure, depth)) {
        if (anySplit) dropSplitChildren(children, reports.split.data(), childCount, sums);
        else addChildSums(reports.sums.data(), childCount, sums);
        return false;
    }
    for (std::size_t index = 0; index < childCount; ++index)
        if (!reports.split[index]) children[index] = maker_.constantBlock(&reports.sums[index * channels_], childSide);
    slot = maker_.internalBlock(side, depth);
    return true;
}

// A region that reaches into the margin: only the children that touch the image are visited,
// the others are all margin. Their records wait aside until the region splits, so a region
// whose children are mostly margin costs no more than the image it holds.
template <class Splitting>
bool RegionBuilder<Splitting>::buildEdgeRegion(std::uint64_t row, std::uint64_t column, std::uint32_t side,
                                               std::size_t depth, BlockImage& slot, std::uint64_t* sums,
                                               Measure& measure) {
    const std::uint32_t childSide = plan_.childSides[depth];
    const std::size_t childCount = plan_.childCount;
    const Span rows = reader_.childRowsTouchingImage(row, childSide, plan_.blocksPerBlock);
    const Span columns = reader_.childColumnsTouchingImage(column, childSide, plan_.blocksPerBlock);
    const std::size_t visited = (rows.end - rows.begin) * (columns.end - columns.begin);
    ChildReports& reports = reports_[depth + 1];
    reports.resize(visited, channels_);
    reports.records.resize(std::max(reports.records.size(), visited));
    const bool withMargin = visited < childCount;
    bool anySplit = false;
    measure = splitting_.regionStart(withMargin);
    for (std::size_t i = rows.begin, index = 0; i < rows.end; ++i) {
        for (std::size_t j = columns.begin; j < columns.end; ++j, ++index) {
            Measure childMeasure;
            const bool split = buildRegion(row + i * childSide, column + j * childSide, childSide, depth + 1,
                                           reports.records[index], &reports.sums[index * channels_], childMeasure);
            reports.split[index] = split;
            anySplit = anySplit || split;
            measure.widen(childMeasure);
        }
    }
    splitting_.widenByChildSums(measure, reports.sums.data(), visited, withMargin);
    if (!splitting_.splits(measure, depth)) {
        if (anySplit) dropSplitChildren(reports.records.data(), reports.split.data(), visited, sums);
        else addChildSums(reports.sums.data(), visited, sums);
        return false;
    }
    BlockImage* children = maker_.reserveChildren(depth);
    for (std::size_t i = 0, index = 0; i < plan_.blocksPerBlock; ++i) {
        for (std::size_t j = 0; j < plan_.blocksPerBlock; ++j, ++children) {
            if (i < rows.begin || i >= rows.end || j < columns.begin || j >= columns.end) {
                *children = maker_.marginBlock(childSide);
            } else {
                *children = reports.split[index] ? std::move(reports.records[index])
                                                 : maker_.constantBlock(&reports.sums[index * channels_], childSide);
                ++index;
            }
        }
    }
    slot = maker_.internalBlock(side, depth);
    return true;
}

template <class Splitting>
void RegionBuilder<Splitting>::addChildSums(const std::uint64_t* childSums, std::size_t childCount,
                                            std::uint64_t* sums) const {
    // Channel by channel into a local: adding into sums in place would wait on each store.
    for (std::size_t k = 0; k < channels_; ++k) {
        std::uint64_t total = 0;
        for (std::size_t index = 0; index < childCount; ++index) total += childSums[index * channels_ + k];
        sums[k] = total;
    }
}

// Only the root of a spread build gets here: its range is measured per channel, its
// children's not. It ends up one constant block, and the children it built go.
template <class Splitting>
void RegionBuilder<Splitting>::dropSplitChildren(BlockImage* children, const char* split, std::size_t childCount,
                                                 std::uint64_t* sums) {
    for (std::size_t index = 0; index < childCount; ++index)
        if (split[index]) children[index] = BlockImage();
    reader_.imageSums(sums);
}

// Small blocks are packed first: packed bytes measure fastest, and a block that splits keeps
// them as they are. Large ones are measured row by row and copied only if they split, so a
// block that does not split never needs its whole size in memory.
template <class Splitting>
bool RegionBuilder<Splitting>::buildPixelBlock(std::uint64_t row, std::uint64_t column, std::size_t depth,
                                               BlockImage& slot, std::uint64_t* sums, Measure& measure) {
    if (packsSquares_ && reader_.isInsideImage(row, column, plan_.pixelsPerBlock))
        return buildPackedPixelBlock(row, column, depth, slot, sums, measure);
    if (pixelBlockBytes_ > kPackedBlockBytes) {
        measure = splitting_.measureByRows(reader_, row, column, sums, rowBuffer_);
        if (!splitting_.splits(measure, depth)) return false;
        reader_.copySquare(maker_.reservePixels(), row, column);
    } else {
        std::uint8_t* bytes = maker_.reservePixels();
        reader_.copySquare(bytes, row, column);
        measure = splitting_.measure(bytes, pixelBlockPixels_);
        if (!splitting_.splits(measure, depth)) {
            channelSums(bytes, pixelBlockPixels_, channels_, sums);
            return false;
        }
    }
    slot = maker_.pixelBlock();
    return true;
}

// The common case: a small square wholly inside a packed image.
template <class Splitting>
bool RegionBuilder<Splitting>::buildPackedPixelBlock(std::uint64_t row, std::uint64_t column, std::size_t depth,
                                                     BlockImage& slot, std::uint64_t* sums, Measure& measure) {
    std::uint8_t* bytes = maker_.reservePixels();
    measure = splitting_.packSquare(bytes, source_.pixelAt(row, column), source_.rowStride());
    if (!splitting_.splits(measure, depth)) {
        sumSquare_(bytes, pixelBlockPixels_, channels_, sums);
        return false;
    }
    slot = maker_.pixelBlock();
    return true;
}

}  // namespace tavok
