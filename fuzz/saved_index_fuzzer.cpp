// A saved index of a small block file, forged or cut short: the input is the index without the
// checksum that closes it, which the target adds as the writer would, so that every change
// passes for one the writer made. Once the index is taken for the file, each window and each
// list of leaves equals the file's decoded tree, or raises BlockFileError saying that the
// index does not describe the file; overviews raise nothing else.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file/block_bytes.hpp"
#include "file/block_index_codec.hpp"
#include "file/byte_source.hpp"
#include "file/checksum.hpp"
#include "fuzz_finding.hpp"
#include "lazy/lazy_block_file.hpp"
#include "lazy_read_check.hpp"
#include "platform/errors.hpp"
#include "saved_index_file.hpp"

using namespace tavok;
using namespace tavok::fuzzing;
using namespace tavok::testing;

namespace {

const std::string kFileName = "fuzzed.bim";
const std::string kIndexName = "fuzzed.bim.idx";

struct KnownFile {
    std::shared_ptr<std::uint8_t[]> bytes;
    std::size_t size;
    BlockTree tree;
};

const KnownFile& knownFile() {
    static const KnownFile file = [] {
        const std::vector<std::uint8_t> bytes = savedIndexFile();
        std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
        std::memcpy(copy.get(), bytes.data(), bytes.size());
        return KnownFile{copy, bytes.size(), decodeBlockBytes(bytes.data(), bytes.size(), kFileName)};
    }();
    return file;
}

// Runs a read: it either passes its own checks or refuses the index by name.
template <class Read>
void readOrRefuse(Read&& read) {
    try {
        read();
    } catch (const BlockFileError& error) {
        const std::string refusal = kIndexName + " does not describe " + kFileName + ": ";
        if (std::string(error.what()).rfind(refusal, 0) != 0)
            reportFinding(std::string("a forged index fails otherwise than by name: ") + error.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const KnownFile& known = knownFile();
    std::vector<std::uint8_t> saved(data, data + size);
    const std::uint64_t checksum = checksum64(saved.data(), saved.size());
    for (unsigned i = 0; i < 8; ++i) saved.push_back(static_cast<std::uint8_t>(checksum >> (8 * i)));
    auto source = std::make_unique<MemoryByteSource>(known.bytes, known.size);
    std::optional<BlockIndex> index =
        decodeBlockIndex(saved.data(), saved.size(), kSavedIndexStamp, *source, kFileName);
    if (!index) return 0;
    const LazyBlockFile file(std::move(source), kFileName, std::move(*index), kIndexName);

    std::uint64_t hash = 0xCBF29CE484222325u;
    for (std::size_t i = 0; i < size; ++i) hash = mix(hash, data[i]);
    const std::uint64_t side = known.tree.getResolution();
    std::vector<CanvasWindow> windows{
        CanvasWindow{0, 0, static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side)}};
    for (std::uint64_t which = 0; which < 4; ++which) windows.push_back(windowIn(side, mix(hash, which)));
    for (const CanvasWindow& window : windows) {
        readOrRefuse([&] { checkLazyWindow(file, known.tree, window); });
        readOrRefuse([&] { checkLazyLeaves(file, known.tree, window); });
    }
    for (const std::uint32_t step : {2u, 3u, 8u}) {
        std::vector<std::uint8_t> overview(std::size_t{file.overviewSide(step)} * file.overviewSide(step) *
                                           file.channels());
        const CanvasWindow cells{0, 0, file.overviewSide(step), file.overviewSide(step)};
        readOrRefuse([&] { file.overview(step, cells, overview.data(), overview.size()); });
    }
    return 0;
}
