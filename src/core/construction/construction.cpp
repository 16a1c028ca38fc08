#include "construction/construction.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "construction/canvas_reader.hpp"
#include "construction/exact_splitting.hpp"
#include "construction/region_builder.hpp"
#include "construction/spread_splitting.hpp"
#include "platform/errors.hpp"
#include "platform/parallel.hpp"
#include "tree/tree_shape.hpp"

namespace tavok {

const char* const kNotAnImage = "Not a image";

namespace {

// Below this many image bytes a build takes less time than starting a thread.
constexpr std::uint64_t kParallelBuildBytes = std::uint64_t{1} << 20;

// Regions per thread: enough that a thread finishing early finds more work.
constexpr std::size_t kRegionsPerThread = 4;

// The shallowest depth above the pixel blocks with enough regions for every thread, else the
// deepest there is; 0 when the tree is too shallow to share out at all.
std::size_t sharingDepth(const TreePlan& plan, const CanvasReader& reader, unsigned threads,
                         std::vector<Region>& regions) {
    std::size_t depth = 0;
    while (depth + 1 < plan.childSides.size()) {
        regions = regionsAtDepth(plan, reader, ++depth);
        if (regions.size() >= std::size_t{threads} * kRegionsPerThread) break;
    }
    return regions.size() > 1 ? depth : 0;
}

// The regions at one depth are built side by side; the levels above them are then built on
// the calling thread from their outcomes, exactly as if it had built them itself.
template <class Splitting>
BlockTree buildShared(const TreePlan& plan, const CanvasReader& reader, const Splitting& splitting, unsigned threads) {
    using Builder = RegionBuilder<Splitting>;
    std::vector<Region> regions;
    const std::size_t depth = sharingDepth(plan, reader, threads, regions);
    if (depth == 0) return Builder(plan, reader, splitting).buildRoot();
    std::vector<std::unique_ptr<Builder>> builders(threads);
    std::vector<typename Builder::Outcome> outcomes(regions.size());
    runTasks(regions.size(), threads, [&](std::size_t index, unsigned worker) {
        if (!builders[worker]) builders[worker] = std::make_unique<Builder>(plan, reader, splitting);
        builders[worker]->buildRegion(regions[index], depth, outcomes[index]);
    });
    Builder top(plan, reader, splitting);
    for (const std::unique_ptr<Builder>& builder : builders)
        if (builder) top.memory()->keep(builder->memory());
    top.takeOutcomes(depth, outcomes);
    return top.buildRoot();
}

template <class Splitting>
BlockTree build(const TreePlan& plan, const CanvasReader& reader, const Splitting& splitting, unsigned threads) {
    if (threads == 1 || splitting.rootCannotSplit())
        return RegionBuilder<Splitting>(plan, reader, splitting).buildRoot();
    return buildShared(plan, reader, splitting, threads);
}

}  // namespace

std::uint32_t checkedCanvasSide(std::size_t rows, std::size_t columns, std::size_t channels,
                                std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock, float colorThreshold) {
    if (rows == 0 || columns == 0 || channels == 0) throw InvalidParameters(kNotAnImage);
    if (pixelsPerBlock == 0 || blocksPerBlock == 0)
        throw InvalidParameters("Pixels per block or blocks per block is zero");
    if (colorThreshold < 0) throw InvalidParameters("Color thershold < 0");
    if (std::isnan(colorThreshold)) throw InvalidParameters("Color threshold is NaN");
    return canvasSide(std::max(rows, columns), channels, pixelsPerBlock, blocksPerBlock);
}

BlockTree buildFromImage(const ImageView& image, std::uint32_t pixelsPerBlock, std::uint32_t blocksPerBlock,
                         float colorThreshold, unsigned threads, SplitMode mode) {
    const std::uint32_t side =
        checkedCanvasSide(image.rows, image.columns, image.channels, pixelsPerBlock, blocksPerBlock, colorThreshold);
    const TreePlan plan(side, pixelsPerBlock, blocksPerBlock);
    const CanvasReader reader(image, pixelsPerBlock, side);
    const std::uint64_t imageBytes = std::uint64_t{image.rows} * image.columns * image.channels;
    const ThreadShare share(imageBytes < kParallelBuildBytes ? 1 : threadsFor(threads, imageBytes));
    if (mode == SplitMode::Exact)
        return build(plan, reader, ExactSplitting(reader.channels(), pixelsPerBlock), share.threads());
    return build(plan, reader, SpreadSplitting(colorThreshold, reader.channels(), pixelsPerBlock), share.threads());
}

}  // namespace tavok
