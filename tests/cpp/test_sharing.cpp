// Copying a record shares its children array and its bytes; either copy outlives the other.
#include <functional>
#include <memory>
#include <vector>

#include "block_file_samples.hpp"
#include "check.hpp"
#include "construction/construction.hpp"
#include "file/block_file.hpp"
#include "strided_image.hpp"
#include "tree_check.hpp"

using namespace tavok;
using namespace tavok::testing;

namespace {

BlockTree builtTree() {
    // Five by seven pixels in blocks of two need a canvas of side 8, so the tree has levels to
    // share.
    const StridedImage image = makeStridedImage(5, 7, 3, Layout{}, {0, 0, 9, 200, 200, 31, 0, 255});
    return buildFromImage(image.view, 2, 2, 0.0f);
}

struct TreeSourceCase {
    const char* name;
    // A function instead of a finished tree, so each call makes a new one and no table entry holds
    // a reference that would keep its parts alive.
    std::function<BlockTree()> make;
};

std::vector<TreeSourceCase> treeSources() {
    return {
        {"internal zeros", [] { return BlockImage::zeros(17, 1, 1, 16, 2); }},
        {"pixel block zeros", [] { return BlockImage::zeros(4, 4, 2, 4, 2); }},
        {"built from an image", builtTree},
        {"decoded worked example", [] { return decodeBytes(workedExampleFile()); }},
        {"decoded constant top block", [] { return decodeBytes(FileBuilder(8, 3, 0, 2).add({'C', 1, 2, 3}).bytes()); }},
    };
}

}  // namespace

TEST_CASE(copySharesItsPartsInsteadOfCopyingThem) {
    for (const TreeSourceCase& source : treeSources()) {
        const BlockTree original = source.make();
        // A tree with neither part would pass the comparisons below by matching null with null.
        CHECK_MSG(original.getChildren() || original.getPixels(), source.name);
        const BlockTree copy = original;
        // These compare the handles themselves, so equal contents in separate memory would fail.
        CHECK_MSG(copy.getChildren() == original.getChildren(), source.name);
        CHECK_MSG(copy.getPixels() == original.getPixels(), source.name);
        CHECK_MSG(copy.getResolution() == original.getResolution() && copy.getChannels() == original.getChannels() &&
                      copy.getPixelsPerBlock() == original.getPixelsPerBlock() &&
                      copy.getBlocksPerBlock() == original.getBlocksPerBlock(),
                  source.name);
    }
}

// Under AddressSanitizer a part freed too early shows up as a use after free here.
TEST_CASE(destroyingEitherCopyLeavesTheOtherWhole) {
    for (const TreeSourceCase& source : treeSources()) {
        for (const bool destroySourceFirst : {true, false}) {
            auto first = std::make_unique<BlockTree>(source.make());
            // Encoded before the copy is made, as the record of what the survivor must still give.
            const std::vector<std::uint8_t> encoded = encodeBlockFile(*first);
            auto second = std::make_unique<BlockTree>(*first);
            // After the swap, second holds the source, so the reset below destroys the source in
            // one round and the copy in the other. In both, first is the survivor.
            if (destroySourceFirst) first.swap(second);
            second.reset();
            CHECK_MSG(encodeBlockFile(*first) == encoded, source.name);
            const std::string fault = renderFault(*first);
            CHECK_MSG(fault.empty(), std::string(source.name) + ": " + fault);
        }
    }
}

TEST_CASE(decodedTreeOutlivesTheCallersBuffer) {
    const std::vector<std::uint8_t> file = workedExampleFile();
    // The array is exactly as long as the file, so a read past the end would leave the allocation.
    std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[file.size()]);
    std::copy(file.begin(), file.end(), buffer.get());
    const BlockTree tree = decodeBlockFile(buffer, file.size(), "worked example");
    // Drops the caller's reference. The tree must by now hold its own share of the bytes or a
    // copy, or encoding it would read freed memory.
    buffer.reset();
    CHECK(encodeBlockFile(tree) == file);
}
