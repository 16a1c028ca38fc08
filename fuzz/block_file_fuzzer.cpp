// Any bytes handed to the block file reader: refused with BlockFileError, or a sound tree that
// encodes back (with its image trailer, if any) to exactly those bytes and renders into exactly
// its square.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "allocation_budget.hpp"
#include "file/block_file.hpp"
#include "fuzz_finding.hpp"
#include "platform/errors.hpp"
#include "tree_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

// A 21-byte file can describe a square of gigabytes: such trees are decoded and encoded, but
// only smaller ones are rendered.
constexpr unsigned __int128 kMaxRenderedBytes = 4u << 20;

unsigned __int128 squareBytes(const BlockImage& root) {
    return static_cast<unsigned __int128>(root.getResolution()) * root.getResolution() * root.getChannels();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavok::fuzzing::AllocationPeak::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the input's bytes, so that a read past the end is reported.
    std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
    std::copy(data, data + size, bytes.get());
    BlockTree tree;
    std::optional<SourceImage> image;
    tavok::fuzzing::AllocationPeak::start();
    try {
        DecodedBlockFile file = decodeBlockFileWithImage(bytes, size, "fuzz input");
        tree = std::move(file.tree);
        image = file.image;
    } catch (const BlockFileError&) {
        tavok::fuzzing::checkLoadBudget(size, "decoding a refused file");
        return 0;
    }
    tavok::fuzzing::checkLoadBudget(size, "decoding");
    // The tree shares the leaves' bytes with the buffer and must keep them alive on its own.
    bytes.reset();

    const std::string fault = treeFault(tree, TreeSource::Decoded);
    if (!fault.empty()) reportFinding("accepted a file whose tree is unsound: " + fault);
    // With the image trailer it was read with, if it had one.
    const std::vector<std::uint8_t> encoded = encodeBlockFile(tree, 0, image);
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data))
        reportFinding("accepted a file that encodes back to other bytes");
    if (squareBytes(tree) <= kMaxRenderedBytes) {
        const std::string renderProblem = renderFault(tree);
        if (!renderProblem.empty()) reportFinding(renderProblem);
    }
    return 0;
}
