/*
 * Walks two block indexes side by side and returns a short name for the first thing that differs,
 * or an empty string when nothing does. The checks run from the header through the file sizes, the
 * budget and the image trailer to the statistics, and then level by level from depth 0, so a wrong
 * header is reported before the differences that follow from it. The helpers pass their findings
 * up as strings whose emptiness means equal.
 */
#include "index_check.hpp"

#include <cstddef>

namespace tavok::testing {

namespace {

std::string levelDifference(const IndexLevel& a, const IndexLevel& b, std::uint32_t channels) {
    if (a.side != b.side) return "side";
    if (a.tags != b.tags) return "tags";
    if (a.begins != b.begins) return "offsets";
    if (a.internalsBefore != b.internalsBefore) return "internal blocks before";
    // Equal counts come first because the loop below reads both columns with the one index.
    if (a.sums.size() != b.sums.size()) return "count of sums";
    // The sums lie channel after channel within each node, so with 3 channels index 7 is reported
    // as "sum 2.1", channel 1 of node 2.
    for (std::size_t i = 0; i < a.sums.size(); ++i)
        if (a.sums.get(i) != b.sums.get(i))
            return "sum " + std::to_string(i / channels) + "." + std::to_string(i % channels);
    if (a.memoryBytes() != b.memoryBytes()) return "memory";
    return {};
}

std::string statisticsDifference(const TreeStatistics& a, const TreeStatistics& b) {
    if (a.resolution != b.resolution || a.channels != b.channels || a.pixelsPerBlock != b.pixelsPerBlock ||
        a.blocksPerBlock != b.blocksPerBlock)
        return "statistics of the header";
    if (a.depth != b.depth) return "depth " + std::to_string(a.depth) + " and " + std::to_string(b.depth);
    if (a.fileBytes != b.fileBytes) return "file bytes";
    if (a.internalNodes != b.internalNodes || a.pixelNodes != b.pixelNodes || a.constantNodes != b.constantNodes ||
        a.emptyNodes != b.emptyNodes)
        return "node counts";
    if (a.pixelBytes != b.pixelBytes || a.constantBytes != b.constantBytes) return "payload bytes";
    return {};
}

}  // namespace

std::string indexDifference(const BlockIndex& a, const BlockIndex& b) {
    const BlockFileHeader& header = a.header;
    if (header.resolution != b.header.resolution || header.channels != b.header.channels ||
        header.pixelsPerBlock != b.header.pixelsPerBlock || header.blocksPerBlock != b.header.blocksPerBlock)
        return "header";
    if (a.fileSize != b.fileSize || a.recordsEnd != b.recordsEnd) return "file size or end of the records";
    if (a.maxIndexBytes != b.maxIndexBytes) return "budget";
    // After this check either both trailers are there or neither is, so testing a.image alone is
    // enough before b.image is dereferenced.
    if (a.image.has_value() != b.image.has_value()) return "image trailer";
    if (a.image && (a.image->rows != b.image->rows || a.image->columns != b.image->columns ||
                    a.image->colorThreshold != b.image->colorThreshold || a.image->mode != b.image->mode))
        return "image";
    if (const std::string statistics = statisticsDifference(a.statistics, b.statistics); !statistics.empty())
        return statistics;
    if (a.levels.size() != b.levels.size())
        return std::to_string(a.levels.size()) + " and " + std::to_string(b.levels.size()) + " levels";
    for (std::size_t depth = 0; depth < a.levels.size(); ++depth)
        if (const std::string level = levelDifference(a.levels[depth], b.levels[depth], header.channels);
            !level.empty())
            return "level " + std::to_string(depth) + ": " + level;
    if (a.memoryBytes() != b.memoryBytes()) return "memory";
    return {};
}

}  // namespace tavok::testing
