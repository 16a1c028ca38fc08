// The index of a compressed block file made from its summaries: under every budget whose index
// stops at or above the frames, the very index of the pass over the plain records, made
// without decompressing a frame; under larger ones, that pass.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_file_samples.hpp"
#include "check.hpp"
#include "compressed/compressed_index.hpp"
#include "compressed/compressed_reader.hpp"
#include "compressed/compressed_writer.hpp"
#include "compressed/either_kind.hpp"
#include "compressed_samples.hpp"
#include "file/block_index.hpp"
#include "index_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::vector<TreeShape> kShapes = {
    {1, 4, 2, 9, 1, false},    // 2048: sixteen frames of side 512
    {3, 4, 2, 8, 2, true},     // 1024: four frames, an image trailer
    {3, 3, 3, 6, 6, true},     // 2187: frames of side 729
    {1, 1, 4, 5, 7, false},    // 1024: one frame under four blocks per block
    {3, 600, 2, 0, 8, false},  // one pixel block larger than a frame
    {1, 512, 2, 1, 9, true},   // pixel blocks above the frame depth
    {5, 2, 2, 5, 10, false},   // smaller than a frame, five channels
    {3, 0, 2, 0, 12, true},    // a constant top block
};

std::unique_ptr<ByteSource> memorySource(const Bytes& bytes) {
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return std::make_unique<MemoryByteSource>(copy, bytes.size());
}

// Budgets at the edges of each level of the file's whole index, and the default one.
std::vector<std::uint64_t> budgetsOf(const ByteSource& plain, std::uint32_t channels) {
    const BlockIndex whole = indexBlockFile(plain, "plain", ~std::uint64_t{0});
    std::vector<std::uint64_t> budgets = {0, defaultIndexBytes(plain.size()), ~std::uint64_t{0}};
    std::uint64_t bytesTo = 0;
    for (const IndexLevel& level : whole.levels) {
        bytesTo += level.size() * indexedNodeBytes(level.side, channels);
        budgets.insert(budgets.end(), {bytesTo - 1, bytesTo});
    }
    return budgets;
}

void checkIndexes(const std::string& name, const Bytes& plain) {
    const Bytes compressed = compressBlockFile(plain.data(), plain.size(), 2);
    const std::unique_ptr<ByteSource> plainSource = memorySource(plain);
    const BlockFileHeader header = parseHeader(plain.data());
    const std::size_t frameDepth = frameDepthOf(header).depth;
    for (const std::uint64_t budget : budgetsOf(*plainSource, header.channels)) {
        const std::string row = name + ", budget " + std::to_string(budget);
        const BlockIndex pass = indexBlockFile(*plainSource, "c", budget);
        const bool aboveFrames = pass.levels.size() <= frameDepth + 1;
        const CompressedByteSource source(memorySource(compressed), "c");
        const std::optional<BlockIndex> summarized = indexFromFrameSummaries(source.layout(), "c", budget);
        CHECK_MSG(summarized.has_value() == aboveFrames, row);
        if (summarized)
            CHECK_MSG(indexDifference(*summarized, pass).empty(), row + ": " + indexDifference(*summarized, pass));
        CHECK_MSG(source.framesDecompressed() == 0, row);
        const BlockIndex either = indexEitherBlockFile(source, "c", budget);
        CHECK_MSG(indexDifference(either, pass).empty(), row + ": " + indexDifference(either, pass));
        // Below the frames the index is the pass over the records, which decompresses them.
        CHECK_MSG((source.framesDecompressed() == 0) == (aboveFrames || source.frameCount() == 0), row);
    }
}

}  // namespace

TEST_CASE(theIndexOfACompressedFileStopsAtItsFramesWithoutDecompressingThem) {
    for (const TreeShape& shape : kShapes) checkIndexes(describe(shape), randomBlockFile(shape));
}

TEST_CASE(theIndexOfEveryAcceptedFileOfTheCorpusComesFromItsSummaries) {
    std::vector<NamedBytes> files = acceptedBlockFiles();
    files.push_back({"worked example", workedExampleFile()});
    for (const NamedBytes& file : files) checkIndexes(file.name, file.bytes);
}
