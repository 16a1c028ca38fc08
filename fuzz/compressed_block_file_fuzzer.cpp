// Any bytes read as a compressed block file: refused with BlockFileError, or decompressed on
// one thread and on several into the same plain file that the compressed source serves, range
// by range; a refusal says the same words both ways. The index made from the frame summaries,
// under budgets that stop it at the root, at the frames or below them, is the index of the
// pass over the decompressed file's records wherever that pass accepts them, and decompresses
// no frame. Bytes that are no compressed file are compressed instead: refused as the plain
// reader refuses them, or given back byte for byte.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compressed/compressed_index.hpp"
#include "compressed/compressed_layout.hpp"
#include "compressed/compressed_reader.hpp"
#include "compressed/compressed_writer.hpp"
#include "file/block_bytes.hpp"
#include "file/block_index.hpp"
#include "fuzz_finding.hpp"
#include "index_check.hpp"
#include "platform/errors.hpp"

using namespace tavok;

namespace {

// Plain files claimed larger than this are only checked as far as their layout.
constexpr std::uint64_t kMaxPlainBytes = std::uint64_t{64} << 20;

std::unique_ptr<ByteSource> sourceOf(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[size + 1]);
    std::copy(data, data + size, copy.get());
    return std::make_unique<MemoryByteSource>(copy, size);
}

// The index from the summaries against the pass over the records of the plain file, when the
// frames decompress into one.
void checkSummaryIndex(const std::uint8_t* data, std::size_t size, const std::vector<std::uint8_t>* plain) {
    const CompressedByteSource source(sourceOf(data, size), "fuzz input");
    const std::unique_ptr<ByteSource> plainSource = plain ? sourceOf(plain->data(), plain->size()) : nullptr;
    for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{600}, defaultIndexBytes(source.size())}) {
        std::optional<BlockIndex> pass;
        try {
            if (plainSource) pass = indexBlockFile(*plainSource, "fuzz input", budget);
        } catch (const BlockFileError&) {
            // The plain reader checks what frames do not: such records are refused where read.
        }
        std::optional<BlockIndex> summarized;
        try {
            summarized = indexFromFrameSummaries(source.layout(), "fuzz input", budget);
        } catch (const BlockFileError& error) {
            if (pass) reportFinding(std::string("the summaries' index refuses an accepted file: ") + error.what());
            continue;
        }
        if (source.framesDecompressed() != 0) reportFinding("the summaries' index decompressed a frame");
        if (!pass || !summarized) continue;
        if (const std::string difference = testing::indexDifference(*summarized, *pass); !difference.empty())
            reportFinding("the summaries' index differs from the pass over the records: " + difference);
    }
}

void checkCompressed(const std::uint8_t* data, std::size_t size) {
    std::uint64_t plainSize = 0;
    try {
        plainSize = readCompressedLayout(ViewByteSource(data, size), "fuzz input").plainSize;
    } catch (const BlockFileError&) {
        return;
    }
    if (plainSize > kMaxPlainBytes) return;
    std::optional<std::vector<std::uint8_t>> plain;
    std::string refusal;
    try {
        plain = decompressBlockFile(data, size, "fuzz input", 1);
    } catch (const BlockFileError& error) {
        refusal = error.what();
    }
    try {
        const std::vector<std::uint8_t> shared = decompressBlockFile(data, size, "fuzz input", 3);
        if (!plain || shared != *plain) reportFinding("decompressing on three threads gives another file");
    } catch (const BlockFileError& error) {
        if (plain || refusal != error.what()) reportFinding("three threads refuse the file in other words");
    }
    try {
        const CompressedByteSource source(sourceOf(data, size), "fuzz input");
        std::vector<std::uint8_t> served(static_cast<std::size_t>(source.size()));
        // Pieces of a prime length cross every boundary between the streams somewhere.
        for (std::size_t at = 0; at < served.size(); at += 4099)
            source.read(at, served.data() + at, std::min<std::size_t>(4099, served.size() - at));
        if (!plain || served != *plain) reportFinding("the compressed source serves another file");
    } catch (const BlockFileError& error) {
        if (plain || refusal != error.what()) reportFinding("the compressed source refuses in other words");
    }
    // The layout is sound: whatever the frames hold, the summaries' index opens without them.
    checkSummaryIndex(data, size, plain ? &*plain : nullptr);
}

void checkPlain(const std::uint8_t* data, std::size_t size) {
    std::string refusal;
    try {
        decodeBlockBytes(data, size, "being compressed");
    } catch (const BlockFileError& error) {
        refusal = error.what();
    }
    try {
        const std::vector<std::uint8_t> compressed = compressBlockFile(data, size, 2);
        if (!refusal.empty()) reportFinding("a file that load refuses was compressed: " + refusal);
        const std::vector<std::uint8_t> back = decompressBlockFile(compressed.data(), compressed.size(), "c", 2);
        if (back != std::vector<std::uint8_t>(data, data + size)) reportFinding("a compressed file does not come back");
    } catch (const BlockFileError& error) {
        // The writer checks the records as they come and the trailer at the end, as load does.
        if (refusal.empty()) reportFinding(std::string("a file that load accepts was refused: ") + error.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (isCompressedBlockFile(data, size)) {
        checkCompressed(data, size);
    } else {
        checkPlain(data, size);
    }
    return 0;
}
