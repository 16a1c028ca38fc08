// Any bytes opened as a lazily read block file, with a read buffer and an index budget chosen
// by a hash of the input: refused exactly as the reader refuses the bytes, to the word of the
// message, or indexed into the statistics and image trailer of the decoded tree, with windows,
// leaves and overviews that agree with that tree pixel by pixel; its saved index comes back
// the same, and a damaged one not at all. Indexing holds no more than a load would.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "allocation_budget.hpp"
#include "draw/tree_statistics.hpp"
#include "file/block_bytes.hpp"
#include "file/block_index.hpp"
#include "file/block_index_codec.hpp"
#include "fuzz_finding.hpp"
#include "lazy/lazy_block_file.hpp"
#include "lazy_read_check.hpp"
#include "platform/errors.hpp"

using namespace tavok;
using namespace tavok::testing;
using namespace tavok::fuzzing;

namespace {

// Trees with more channels than this leave the target before the window, leaf and overview checks,
// whose work grows with each channel; their statistics, trailer and saved index are still
// compared.
constexpr std::uint64_t kMaxCheckedChannels = 16;
// Canvas pixels an overview check adds up one by one.
constexpr std::uint64_t kMaxOverviewPixels = std::uint64_t{1} << 14;

// Compares field by field, so a field added to TreeStatistics goes unchecked until it is added
// here too.
bool sameStatistics(const TreeStatistics& a, const TreeStatistics& b) {
    return a.resolution == b.resolution && a.channels == b.channels && a.pixelsPerBlock == b.pixelsPerBlock &&
           a.blocksPerBlock == b.blocksPerBlock && a.depth == b.depth && a.fileBytes == b.fileBytes &&
           a.internalNodes == b.internalNodes && a.constantNodes == b.constantNodes && a.pixelNodes == b.pixelNodes &&
           a.emptyNodes == b.emptyNodes && a.constantBytes == b.constantBytes && a.pixelBytes == b.pixelBytes;
}

// Recomputes each cell of a small window of the overview from the decoded tree, one channel at a
// time, and expects the same rounded mean. The side must not be 0, since the step is taken modulo
// it.
void checkOverview(const LazyBlockFile& file, const BlockImage& tree, std::uint64_t hash) {
    const std::uint64_t side = tree.getResolution();
    // Steps up to 128, where the cells' pixels can still be added up one by one.
    const auto step = static_cast<std::uint32_t>(1 + hash % std::min<std::uint64_t>(side, 128));
    const std::uint32_t overviewSide = file.overviewSide(step);
    const CanvasWindow cells = windowIn(overviewSide, hash >> 3);
    // The product bounds the canvas pixels read per channel: 16 x 16 cells at step 8 make 16384
    // and are still checked, at step 9 they make 20736 and are skipped.
    if (cells.pixels() * step * step > kMaxOverviewPixels) return;
    const std::uint32_t channels = tree.getChannels();
    std::vector<std::uint8_t> drawn(cells.pixels() * channels);
    file.overview(step, cells, drawn.data(), drawn.size());
    for (std::uint32_t i = 0; i < cells.rows; ++i)
        for (std::uint32_t j = 0; j < cells.columns; ++j) {
            const std::uint64_t top = (cells.top + std::uint64_t{i}) * step;
            const std::uint64_t left = (cells.left + std::uint64_t{j}) * step;
            // Cells at the bottom and right edges are cut off at the canvas: with side 10 and step
            // 4, the cell starting at 8 covers 2 rows, and the mean divides by the pixels really
            // there.
            const std::uint64_t bottom = std::min(side, top + step);
            const std::uint64_t right = std::min(side, left + step);
            const std::uint64_t count = (bottom - top) * (right - left);
            for (std::uint32_t k = 0; k < channels; ++k) {
                std::uint64_t sum = 0;
                for (std::uint64_t y = top; y < bottom; ++y)
                    for (std::uint64_t x = left; x < right; ++x) sum += canvasByte(tree, y, x, k);
                // Integer mean with halves rounded up: a sum of 5 over 2 pixels gives (10 + 2) / 4
                // = 3.
                if (drawn[(std::size_t{i} * cells.columns + j) * channels + k] != (2 * sum + count) / (2 * count))
                    reportFinding("an overview differs from the mean of its canvas pixels");
            }
        }
}

void checkSavedIndex(const BlockIndex& index, const ByteSource& source, std::uint64_t hash) {
    std::vector<std::uint8_t> saved = encodeBlockIndex(index, "stamp", sampleChecksum(source));
    const std::optional<BlockIndex> back = decodeBlockIndex(saved.data(), saved.size(), "stamp", source, "fuzz input");
    // The lines below dereference back, so they count on reportFinding not returning.
    if (!back || back->levels.size() != index.levels.size() || back->maxIndexBytes != index.maxIndexBytes ||
        !sameStatistics(back->statistics, index.statistics))
        reportFinding("a saved index does not come back as it was");
    for (std::size_t depth = 0; depth < index.levels.size(); ++depth) {
        const IndexLevel& level = index.levels[depth];
        const IndexLevel& other = back->levels[depth];
        // Equal sizes are established first, so the loop below can read both sums at the same
        // positions.
        if (level.tags != other.tags || level.begins != other.begins || level.sums.size() != other.sums.size())
            reportFinding("a saved index comes back with other nodes");
        for (std::size_t i = 0; i < level.sums.size(); ++i)
            if (level.sums.get(i) != other.sums.get(i)) reportFinding("a saved index comes back with other sums");
    }
    // Flips a single bit, which changes the byte whatever it held; % binds tighter than <<, so the
    // shift stays within 0 to 7.
    saved[hash % saved.size()] ^= static_cast<std::uint8_t>(1u << (hash >> 32) % 8);
    if (decodeBlockIndex(saved.data(), saved.size(), "stamp", source, "fuzz input"))
        reportFinding("a damaged saved index was taken");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavok::fuzzing::AllocationPeak::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every choice below derives from the input's bytes alone, so an input that gives a finding
    // gives it again.
    std::uint64_t hash = 0xCBF29CE484222325u;
    for (std::size_t i = 0; i < size; ++i) hash = mix(hash, data[i]);
    // Buffers of a few bytes put records across their edges, larger ones hold whole families of
    // pixel blocks; budgets from the root alone up.
    const std::size_t readBuffer = (hash >> 8) % 2 == 0 ? 1 + hash % 64 : 1 + (hash >> 9) % 4096;
    const std::uint64_t budgets[] = {0, 200, 4000, defaultIndexBytes(size)};
    // Bits 6 and 7 pick the budget; the read buffer's size does not depend on them, so the two
    // vary separately.
    const std::uint64_t budget = budgets[(hash >> 6) % 4];

    // The full reader goes first and sets the standard: afterwards either decoded holds the tree
    // or refusal holds its message.
    std::optional<DecodedBlockFile> decoded;
    std::string refusal;
    try {
        decoded = decodeBlockBytesWithImage(data, size, "fuzz input");
    } catch (const BlockFileError& error) {
        refusal = error.what();
    }

    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[std::max<std::size_t>(size, 1)]);
    // An empty input may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (size != 0) std::memcpy(bytes.get(), data, size);
    auto source = std::make_unique<MemoryByteSource>(bytes, size);
    std::optional<BlockIndex> index;
    // Started after the full decode and the copy of the input, so that their allocations are not
    // counted as indexing's.
    tavok::fuzzing::AllocationPeak::start();
    try {
        index = indexBlockFile(*source, "fuzz input", budget, readBuffer);
    } catch (const BlockFileError& error) {
        if (decoded) reportFinding(std::string("an accepted file refused when indexed: ") + error.what());
        if (refusal != error.what())
            reportFinding("indexing refuses with \"" + std::string(error.what()) + "\" where the reader says \"" +
                          refusal + "\"");
        // Both refused in the same words, so there is no index left to check.
        return 0;
    }
    tavok::fuzzing::checkLoadBudget(size, "indexing");
    if (!decoded) reportFinding("a refused file accepted when indexed: " + refusal);

    const BlockImage& tree = decoded->tree;
    if (!sameStatistics(index->statistics, treeStatistics(tree)))
        reportFinding("the index counts other statistics than the tree's");
    // The threshold is compared by its bits: a NaN matches itself, and -0 differs from 0. Two
    // absent trailers count as equal before either is dereferenced.
    const bool sameImage =
        index->image.has_value() == decoded->image.has_value() &&
        (!index->image ||
         (index->image->rows == decoded->image->rows && index->image->columns == decoded->image->columns &&
          std::memcmp(&index->image->colorThreshold, &decoded->image->colorThreshold, sizeof(float)) == 0 &&
          index->image->mode == decoded->image->mode));
    if (!sameImage) reportFinding("the index reads another image trailer");
    // Has to come before the lazy file is made, which moves both the index and the source away.
    checkSavedIndex(*index, *source, hash);

    const std::uint64_t side = tree.getResolution();
    if (side == 0 || tree.getChannels() > kMaxCheckedChannels) return 0;
    const LazyBlockFile file(std::move(source), "fuzz input", std::move(*index));
    for (std::uint64_t which = 0; which < 3; ++which) {
        // A window may have no rows or no columns, so empty reads are tried as well.
        const CanvasWindow window = windowIn(side, mix(hash, which));
        checkLazyWindow(file, tree, window);
        checkLazyLeaves(file, tree, window);
    }
    checkOverview(file, tree, mix(hash, 7));
    return 0;
}
